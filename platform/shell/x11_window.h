#pragma once

// The X11 side of shell windows. Xlib's macros (None, Bool, Status, ...) clash with glibmm, so
// every Xlib call lives in x11_window.cpp, which includes no gtkmm header; callers pass GTK's C
// types only.

#include <cstdint>
#include <optional>
#include <vector>

#include "platform/shell/geometry.h"
#include "platform/shell/shell.h"
#include "src/result.h"

typedef struct _GtkWindow GtkWindow;

namespace tavrinel::platform::x11 {

// Whether the default display is an X11 one (the only kind this shell places windows on).
bool display_is_x11();

// Type hint UTILITY and the states above, sticky, skip task bar and skip pager. GDK rewrites
// _NET_WM_STATE when the window maps, so this is called after realize and again after map.
void set_panel_hints(GtkWindow* window, bool keep_above, bool skip_taskbar);

Result<void> move(GtkWindow* window, std::int32_t x, std::int32_t y);

// Raises the window and gives it the input focus; without a window manager nothing else would.
void focus(GtkWindow* window);

// The outer frame of the window in physical pixels (root coordinates).
Result<PixelRect> outer_frame(GtkWindow* window);

// Every monitor with its frame and work area in physical pixels.
std::vector<Monitor> monitors();

}  // namespace tavrinel::platform::x11
