/*
 * Turns GTK windows into raw X11 requests for hints, position, stacking and focus, and reads
 * window and monitor geometry back in physical pixels. The functions that take a window first
 * resolve it to a display and XID, which exist only once the window is realized. Without an X11
 * surface, hints and focus silently do nothing, while moving and measuring return an error.
 * Requests that change a window end in a flush, since Xlib would otherwise hold them in its
 * buffer.
 */
#include "platform/shell/x11_window.h"

#include <gdk/x11/gdkx.h>
#include <gtk/gtk.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace tavrinel::platform::x11 {
namespace {

struct Native {
  Display* display = nullptr;
  Window xid = 0;
};

std::optional<Native> native(GtkWindow* window) {
  GdkSurface* surface = gtk_native_get_surface(GTK_NATIVE(window));
  if (surface == nullptr || !GDK_IS_X11_SURFACE(surface)) {
    return std::nullopt;
  }
  GdkDisplay* display = gdk_surface_get_display(surface);
  return Native{gdk_x11_display_get_xdisplay(GDK_X11_DISPLAY(display)),
                gdk_x11_surface_get_xid(surface)};
}

Atom atom(Display* display, const char* name) {
  return XInternAtom(display, name, False);
}

// Asks the window manager to add a state to a mapped window (_NET_WM_STATE_ADD).
void add_state(const Native& n, Atom state) {
  // Zeroing the event leaves data.l[2] at 0, which tells the window manager that no second state
  // follows.
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = n.xid;
  event.xclient.message_type = atom(n.display, "_NET_WM_STATE");
  event.xclient.format = 32;
  event.xclient.data.l[0] = 1;
  event.xclient.data.l[1] = static_cast<long>(state);
  // Source indication 1 marks the request as coming from a normal application.
  event.xclient.data.l[3] = 1;
  // Sent to the root window with the substructure masks because that is where a window manager
  // listens; the window itself would not pass it on.
  XSendEvent(n.display, DefaultRootWindow(n.display), False,
             SubstructureRedirectMask | SubstructureNotifyMask, &event);
}

}  // namespace

bool display_is_x11() {
  GdkDisplay* display = gdk_display_get_default();
  return display != nullptr && GDK_IS_X11_DISPLAY(display);
}

void set_panel_hints(GtkWindow* window, bool keep_above, bool skip_taskbar) {
  auto n = native(window);
  if (!n) {
    return;
  }
  const Atom type = atom(n->display, "_NET_WM_WINDOW_TYPE_UTILITY");
  XChangeProperty(n->display, n->xid, atom(n->display, "_NET_WM_WINDOW_TYPE"), XA_ATOM, 32,
                  PropModeReplace, reinterpret_cast<const unsigned char*>(&type), 1);
  std::vector<Atom> states{atom(n->display, "_NET_WM_STATE_STICKY")};
  if (keep_above) {
    states.push_back(atom(n->display, "_NET_WM_STATE_ABOVE"));
  }
  if (skip_taskbar) {
    states.push_back(atom(n->display, "_NET_WM_STATE_SKIP_TASKBAR"));
    states.push_back(atom(n->display, "_NET_WM_STATE_SKIP_PAGER"));
  }
  // Replaces the whole list, so states set earlier and not named here are dropped. With both flags
  // true it holds four atoms, with both false only the sticky one. Format 32 makes Xlib read an
  // array of longs, which matches Atom even where long has 64 bits.
  XChangeProperty(n->display, n->xid, atom(n->display, "_NET_WM_STATE"), XA_ATOM, 32,
                  PropModeReplace, reinterpret_cast<const unsigned char*>(states.data()),
                  static_cast<int>(states.size()));
  // A window manager reads the property when a window maps; after that, changes have to be
  // requested by message.
  if (gtk_widget_get_mapped(GTK_WIDGET(window))) {
    for (Atom state : states) {
      add_state(*n, state);
    }
  }
  XFlush(n->display);
}

// Success means the request was sent; a window manager may still choose another position.
Result<void> move(GtkWindow* window, std::int32_t x, std::int32_t y) {
  auto n = native(window);
  if (!n) {
    return make_error("the window has no X11 surface");
  }
  XMoveWindow(n->display, n->xid, x, y);
  XFlush(n->display);
  return {};
}

void focus(GtkWindow* window) {
  auto n = native(window);
  if (!n) {
    return;
  }
  XRaiseWindow(n->display, n->xid);
  XWindowAttributes attributes{};
  // Focusing a window that is not viewable raises a BadMatch error, so an unmapped window is only
  // raised.
  if (XGetWindowAttributes(n->display, n->xid, &attributes) && attributes.map_state == IsViewable) {
    XSetInputFocus(n->display, n->xid, RevertToParent, CurrentTime);
  }
  XFlush(n->display);
}

Result<PixelRect> outer_frame(GtkWindow* window) {
  auto n = native(window);
  if (!n) {
    return make_error("the window has no X11 surface");
  }
  Window root = 0;
  Window child = 0;
  int x = 0;
  int y = 0;
  unsigned width = 0;
  unsigned height = 0;
  unsigned border = 0;
  unsigned depth = 0;
  if (!XGetGeometry(n->display, n->xid, &root, &x, &y, &width, &height, &border, &depth)) {
    return make_error("cannot read the window's geometry");
  }
  // XGetGeometry's position is relative to the parent, which may be a window manager's frame, so
  // the window's origin is translated to root coordinates.
  XTranslateCoordinates(n->display, n->xid, root, 0, 0, &x, &y, &child);
  return PixelRect{static_cast<double>(x), static_cast<double>(y), static_cast<double>(width),
                   static_cast<double>(height)};
}

std::vector<Monitor> monitors() {
  std::vector<Monitor> out;
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr) {
    return out;
  }
  GListModel* list = gdk_display_get_monitors(display);
  const guint count = g_list_model_get_n_items(list);
  for (guint i = 0; i < count; ++i) {
    auto* monitor = GDK_MONITOR(g_list_model_get_item(list, i));
    GdkRectangle frame{};
    gdk_monitor_get_geometry(monitor, &frame);
    GdkRectangle work = frame;
    if (GDK_IS_X11_MONITOR(monitor)) {
      gdk_x11_monitor_get_workarea(monitor, &work);
    }
    // GDK reports application pixels: at scale 2, a 1920x1080 geometry becomes 3840x2160.
    const double scale = gdk_monitor_get_scale_factor(monitor);
    auto physical = [scale](const GdkRectangle& r) {
      return PixelRect{r.x * scale, r.y * scale, r.width * scale, r.height * scale};
    };
    out.push_back(Monitor{physical(frame), physical(work), scale});
    // g_list_model_get_item returned a new reference, while the list itself stays owned by the
    // display.
    g_object_unref(monitor);
  }
  return out;
}

}  // namespace tavrinel::platform::x11
