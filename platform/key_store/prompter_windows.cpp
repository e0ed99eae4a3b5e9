/*
 * Searches the X window tree for the prompter's dialogs and asks a chosen one to close, over xcb.
 * Both public functions open a connection of their own and drop it on return; what passes between
 * them is the window id, which the X server assigns and which holds across connections. The
 * helpers send one request and wait for its reply before going on, and a missing reply counts as
 * "no" or "none", so a window that vanishes during the search is passed over.
 */
#include "platform/key_store/prompter_windows.h"

#include <xcb/xcb.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string_view>

namespace tavrinel::platform {
namespace {

// The instance name in WM_CLASS that the prompter's windows carry.
constexpr std::string_view kPrompterInstance = "gcr-prompter";

// xcb hands over each reply as a malloc'ed block that the caller frees; taking `void*` lets one
// deleter serve all reply types.
struct FreeReply {
  void operator()(void* reply) const { std::free(reply); }
};
template <class T>
using Reply = std::unique_ptr<T, FreeReply>;

struct Disconnect {
  void operator()(xcb_connection_t* connection) const { xcb_disconnect(connection); }
};
using Connection = std::unique_ptr<xcb_connection_t, Disconnect>;

// A connection to $DISPLAY and its first screen's root window; null without a display. Every
// error comes back with its own request, so a window that goes meanwhile is only a missing
// answer.
struct Display {
  Connection connection;
  xcb_window_t root = XCB_NONE;
};

Display open_display() {
  Display display;
  if (std::getenv("DISPLAY") == nullptr) {
    return display;
  }
  int screen_number = 0;
  Connection connection(xcb_connect(nullptr, &screen_number));
  // `xcb_connect` returns an object even when it fails, so the error is asked for instead of
  // testing for null. The failed connection must still be disconnected, which the local owner does
  // on return.
  if (xcb_connection_has_error(connection.get()) != 0) {
    return display;
  }
  xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(connection.get()));
  // The screen number comes from `$DISPLAY`: ":0.1" gives 1, so one step leads to the second
  // screen. If `rem` reaches 0, the display has no such screen.
  for (int i = 0; i < screen_number && screens.rem > 0; ++i) {
    xcb_screen_next(&screens);
  }
  if (screens.rem == 0) {
    return display;
  }
  display.root = screens.data->root;
  display.connection = std::move(connection);
  return display;
}

// The 0 passed as only-if-exists makes the server create an unknown atom, so `XCB_ATOM_NONE` comes
// back only when the request fails.
xcb_atom_t atom(xcb_connection_t* connection, std::string_view name) {
  Reply<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(
      connection,
      xcb_intern_atom(connection, 0, static_cast<std::uint16_t>(name.size()), name.data()),
      nullptr));
  return reply ? reply->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
}

std::vector<xcb_window_t> children(xcb_connection_t* connection, xcb_window_t window) {
  Reply<xcb_query_tree_reply_t> tree(
      xcb_query_tree_reply(connection, xcb_query_tree(connection, window), nullptr));
  if (!tree) {
    return {};
  }
  const xcb_window_t* first = xcb_query_tree_children(tree.get());
  // The ids lie inside the reply, so they are copied out before it is freed.
  return {first, first + xcb_query_tree_children_length(tree.get())};
}

// WM_CLASS holds the instance name, a zero byte, the class name.
bool is_prompter(xcb_connection_t* connection, xcb_window_t window) {
  // The length is counted in 4-byte units: 64 reads at most 256 bytes.
  Reply<xcb_get_property_reply_t> reply(xcb_get_property_reply(
      connection,
      xcb_get_property(connection, 0, window, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 0, 64), nullptr));
  // A window without the property still gets a reply, with format 0, so this test covers that case
  // too.
  if (!reply || reply->format != 8) {
    return false;
  }
  const auto* text = static_cast<const char*>(xcb_get_property_value(reply.get()));
  const std::string_view value(
      text, static_cast<std::size_t>(xcb_get_property_value_length(reply.get())));
  // For "gcr-prompter", a zero byte and a class name, `find` gives 12 and the first 12 characters
  // are compared. Without a zero byte the whole value is compared.
  return value.substr(0, value.find('\0')) == kPrompterInstance;
}

bool on_screen(xcb_connection_t* connection, xcb_window_t window) {
  Reply<xcb_get_window_attributes_reply_t> reply(xcb_get_window_attributes_reply(
      connection, xcb_get_window_attributes(connection, window), nullptr));
  // Viewable means that the window and all its ancestors are mapped, so a mapped dialog inside an
  // unmapped frame does not count.
  return reply && reply->map_state == XCB_MAP_STATE_VIEWABLE;
}

// Whether the window takes WM_DELETE_WINDOW, as the prompter's dialogs do.
bool takes_delete(xcb_connection_t* connection, xcb_window_t window, xcb_atom_t protocols,
                  xcb_atom_t delete_window) {
  Reply<xcb_get_property_reply_t> reply(xcb_get_property_reply(
      connection, xcb_get_property(connection, 0, window, protocols, XCB_ATOM_ATOM, 0, 32),
      nullptr));
  if (!reply || reply->format != 32) {
    return false;
  }
  const auto* atoms = static_cast<const xcb_atom_t*>(xcb_get_property_value(reply.get()));
  // The value length is in bytes and an atom takes four: 8 bytes are 2 atoms.
  const int count = xcb_get_property_value_length(reply.get()) / 4;
  return std::find(atoms, atoms + count, delete_window) != atoms + count;
}

}  // namespace

std::vector<PrompterWindow> prompter_windows() {
  Display display = open_display();
  if (!display.connection) {
    return {};
  }
  xcb_connection_t* connection = display.connection.get();
  const xcb_atom_t protocols = atom(connection, "WM_PROTOCOLS");
  const xcb_atom_t delete_window = atom(connection, "WM_DELETE_WINDOW");
  std::vector<PrompterWindow> found;
  // Without a window manager the dialogs are children of the root; a reparenting one puts each
  // in a frame of its own, one level further down.
  for (const xcb_window_t top : children(connection, display.root)) {
    std::vector<xcb_window_t> candidates = children(connection, top);
    // The top-level window is a candidate beside its children, which covers both layouts; deeper
    // levels are not searched.
    candidates.push_back(top);
    for (const xcb_window_t window : candidates) {
      if (is_prompter(connection, window) &&
          takes_delete(connection, window, protocols, delete_window)) {
        // Windows off the screen are listed too, with the flag unset, so the unlock prompt's list
        // of windows from before it was shown includes them.
        found.push_back({window, on_screen(connection, window)});
      }
    }
  }
  return found;
}

// Returns no word on whether the window closed, since its program decides that; the caller watches
// for the end of the prompt instead.
void close_prompter_window(std::uint32_t window) {
  Display display = open_display();
  if (!display.connection) {
    return;
  }
  xcb_connection_t* connection = display.connection.get();
  xcb_client_message_event_t event{};
  static_assert(sizeof(event) == 32, "an X event is sent as a 32-byte block");
  event.response_type = XCB_CLIENT_MESSAGE;
  // Format 32 declares the payload as 32-bit words, matching the `data32` fields filled below.
  event.format = 32;
  event.window = window;
  event.type = atom(connection, "WM_PROTOCOLS");
  event.data.data32[0] = atom(connection, "WM_DELETE_WINDOW");
  event.data.data32[1] = XCB_CURRENT_TIME;
  // With an empty event mask the server delivers the event to the client that created the window,
  // whatever events that client selected.
  xcb_send_event(connection, 0, window, XCB_EVENT_MASK_NO_EVENT,
                 reinterpret_cast<const char*>(&event));
  // Sent before the connection closes.
  Reply<xcb_get_input_focus_reply_t> sync(
      xcb_get_input_focus_reply(connection, xcb_get_input_focus(connection), nullptr));
}

}  // namespace tavrinel::platform
