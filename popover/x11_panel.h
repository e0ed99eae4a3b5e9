#pragma once

// The X11 side of the panel: window hints and placement in physical pixels. Kept apart from
// gtkmm, whose headers clash with Xlib's macros.

#include "popover/placement.h"

#include <gdk/gdk.h>

#include <optional>

namespace tavrinel::popover {

// The screen the panel opens on: its monitor, work area and scale factor, in physical pixels.
struct ScreenArea {
  PixelRect monitor;
  PixelRect workarea;
  int scale = 1;
};

// The monitor that holds `point` (physical pixels), else the first monitor; none without any.
std::optional<ScreenArea> screen_area(GdkDisplay* display, const std::optional<PixelRect>& point);

// Marks a realized surface as a panel that floats above other windows on every desktop and stays
// out of the task bar and pager. Call after realize and again after map (GDK rewrites the state
// when the window maps). Does nothing off X11.
void mark_panel_surface(GdkSurface* surface);

// Moves a realized surface's window to `x`, `y` in physical pixels. Does nothing off X11.
void move_surface(GdkSurface* surface, int x, int y);

// Gives the surface's window the input focus, as a window manager would on activation; only
// used when no window manager runs. Does nothing off X11.
void focus_surface(GdkSurface* surface);

// Whether a window manager runs on the surface's screen. False off X11.
bool window_manager_runs(GdkSurface* surface);

}  // namespace tavrinel::popover
