/*
 * Picks the monitor for the panel and steers the panel's window with direct Xlib requests. GDK
 * geometry is in logical units and X11 works in pixels, so screen_area multiplies by the monitor's
 * scale, while move_surface passes its coordinates on unchanged. The public functions that take a
 * surface first check that it is an X11 one, and those that send requests flush them before
 * returning, because Xlib would otherwise hold them in its buffer.
 */
#include "popover/x11_panel.h"

#include <gdk/x11/gdkx.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <string_view>

namespace tavrinel::popover {
namespace {

bool on_x11(GdkSurface* surface) {
  return surface != nullptr && GDK_IS_X11_SURFACE(surface);
}

PixelRect scaled(const GdkRectangle& rect, int scale) {
  return {rect.x * scale, rect.y * scale, rect.width * scale, rect.height * scale};
}

void send_state(Display* display, Window window, Atom state, const char* name) {
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = state;
  event.xclient.format = 32;
  event.xclient.data.l[0] = 1;  // add
  event.xclient.data.l[1] = static_cast<long>(XInternAtom(display, name, False));
  event.xclient.data.l[3] = 1;  // from an application
  // By the window manager convention, the state of a mapped window is changed through a message to
  // the root window, which the manager receives by way of these two masks.
  XSendEvent(display, DefaultRootWindow(display), False,
             SubstructureRedirectMask | SubstructureNotifyMask, &event);
}

}  // namespace

// Remembers the first monitor as the fallback while looking for the one that holds the point, of
// which only x and y are read. Right and bottom edges are exclusive, so adjoining monitors do not
// both match: with x 1920, width 1920 and scale 1, pixel 1920 is inside and 3840 is not.
std::optional<ScreenArea> screen_area(GdkDisplay* display, const std::optional<PixelRect>& point) {
  GListModel* monitors = gdk_display_get_monitors(display);
  const guint count = g_list_model_get_n_items(monitors);
  std::optional<ScreenArea> first;
  for (guint i = 0; i < count; ++i) {
    auto* monitor = static_cast<GdkMonitor*>(g_list_model_get_item(monitors, i));
    ScreenArea area;
    area.scale = gdk_monitor_get_scale_factor(monitor);
    GdkRectangle geometry{};
    gdk_monitor_get_geometry(monitor, &geometry);
    GdkRectangle work = geometry;
    if (GDK_IS_X11_MONITOR(monitor)) {
      gdk_x11_monitor_get_workarea(monitor, &work);
    }
    g_object_unref(monitor);
    area.monitor = scaled(geometry, area.scale);
    area.workarea = scaled(work, area.scale);
    if (!first) {
      first = area;
    }
    const PixelRect& m = area.monitor;
    if (point && point->x >= m.x && point->x < m.x + m.width && point->y >= m.y &&
        point->y < m.y + m.height) {
      return area;
    }
  }
  return first;
}

void mark_panel_surface(GdkSurface* surface) {
  if (!on_x11(surface)) {
    return;
  }
  Display* display = gdk_x11_display_get_xdisplay(gdk_surface_get_display(surface));
  const Window window = gdk_x11_surface_get_xid(surface);
  Atom type = XInternAtom(display, "_NET_WM_WINDOW_TYPE", False);
  Atom utility = XInternAtom(display, "_NET_WM_WINDOW_TYPE_UTILITY", False);
  // Xlib reads format 32 data as C longs, not as 32-bit integers; an Atom is an unsigned long, so
  // its address can be passed directly.
  XChangeProperty(display, window, type, XA_ATOM, 32, PropModeReplace,
                  reinterpret_cast<unsigned char*>(&utility), 1);
  gdk_x11_surface_set_skip_taskbar_hint(surface, TRUE);
  gdk_x11_surface_set_skip_pager_hint(surface, TRUE);
  Atom state = XInternAtom(display, "_NET_WM_STATE", False);
  const char* states[] = {"_NET_WM_STATE_ABOVE", "_NET_WM_STATE_STICKY"};
  for (const char* name : states) {
    send_state(display, window, state, name);
  }
  XFlush(display);
}

void move_surface(GdkSurface* surface, int x, int y) {
  if (!on_x11(surface)) {
    return;
  }
  Display* display = gdk_x11_display_get_xdisplay(gdk_surface_get_display(surface));
  XMoveWindow(display, gdk_x11_surface_get_xid(surface), x, y);
  XFlush(display);
}

void focus_surface(GdkSurface* surface) {
  if (!on_x11(surface)) {
    return;
  }
  Display* display = gdk_x11_display_get_xdisplay(gdk_surface_get_display(surface));
  // The X server answers BadMatch for a window that is not viewable, so the surface has to be
  // mapped by now.
  XSetInputFocus(display, gdk_x11_surface_get_xid(surface), RevertToParent, CurrentTime);
  XFlush(display);
}

bool window_manager_runs(GdkSurface* surface) {
  if (!on_x11(surface)) {
    return false;
  }
  GdkDisplay* display = gdk_surface_get_display(surface);
  // GDK reports the name "unknown" when it finds no window manager. Null is ruled out first
  // because a string_view must not be built from it.
  return gdk_x11_screen_get_window_manager_name(gdk_x11_display_get_screen(display)) != nullptr &&
         std::string_view(gdk_x11_screen_get_window_manager_name(
             gdk_x11_display_get_screen(display))) != "unknown";
}

}  // namespace tavrinel::popover
