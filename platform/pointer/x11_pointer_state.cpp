/*
 * Answers pointer and display queries over an X connection that the factory opens and the object
 * then owns. Position and buttons come from one shared query, whose result is converted to the
 * interface's coordinates and bit order. A mutex is held for each use of the connection, so a slow
 * answer from the server also holds up the other threads that ask.
 */
#include "platform/pointer/x11_pointer_state.h"

#include <X11/Xlib.h>

#include <mutex>
#include <string>

#include "platform/events/x11_display.h"

namespace tavrinel::platform {

namespace {

// While the server cannot be reached, the pointer reads as at the origin with no button down and
// the display as zero pixels high; the event poster reports the posts that fail meanwhile.
class X11PointerState final : public PointerState {
 public:
  explicit X11PointerState(std::unique_ptr<X11Display> display) : display_(std::move(display)) {}

  ScreenPoint mouse_location() override {
    std::lock_guard lock(mutex_);
    Display* display = display_->get();
    const Query query = query_pointer(display);
    if (!query.ok) {
      return {};
    }
    // X counts y downwards from the top, so it is flipped here: on a screen 1080 pixels high, y 0
    // becomes 1080 and y 1079 becomes 1.
    const int height = DisplayHeight(display, DefaultScreen(display));
    return ScreenPoint{static_cast<double>(query.x), static_cast<double>(height - query.y)};
  }

  std::uint32_t pressed_mouse_buttons() override {
    std::lock_guard lock(mutex_);
    // No test of ok is needed: a failed query has a zero mask, which reads as no button down.
    const unsigned mask = query_pointer(display_->get()).mask;
    std::uint32_t pressed = 0;
    if (mask & Button1Mask) {
      pressed |= kPressedLeft;
    }
    // X numbers the middle button 2 and the right one 3, the reverse of the interface's bit order,
    // so the two cross over: Button3Mask sets bit 1 and Button2Mask bit 2.
    if (mask & Button3Mask) {
      pressed |= kPressedRight;
    }
    if (mask & Button2Mask) {
      pressed |= kPressedMiddle;
    }
    return pressed;
  }

  std::chrono::duration<double> double_click_interval() override {
    return kDefaultDoubleClickInterval;
  }

  DisplayId main_display() override {
    std::lock_guard lock(mutex_);
    Display* display = display_->get();
    return display == nullptr ? 0 : static_cast<DisplayId>(DefaultScreen(display));
  }

  std::size_t display_pixels_high(DisplayId id) override {
    std::lock_guard lock(mutex_);
    Display* display = display_->get();
    // The null test must come first, as ScreenCount reads from the display structure.
    if (display == nullptr || static_cast<int>(id) >= ScreenCount(display)) {
      return 0;
    }
    return static_cast<std::size_t>(DisplayHeight(display, static_cast<int>(id)));
  }

 private:
  struct Query {
    bool ok = false;
    int x = 0;
    int y = 0;
    unsigned mask = 0;
  };

  // The caller must hold mutex_. Locking it again here would deadlock, since it is not recursive.
  Query query_pointer(Display* display) {
    Query query;
    if (display == nullptr) {
      return query;
    }
    Window root = 0;
    Window child = 0;
    int window_x = 0;
    int window_y = 0;
    XQueryPointer(display, DefaultRootWindow(display), &root, &child, &query.x, &query.y, &window_x,
                  &window_y, &query.mask);
    // The connection can break during the call above, so the outputs are then dropped for a fresh
    // Query with ok false.
    if (display_->lost()) {
      return Query{};
    }
    query.ok = true;
    return query;
  }

  std::mutex mutex_;
  std::unique_ptr<X11Display> display_;
};

}  // namespace

Result<std::unique_ptr<PointerState>> make_x11_pointer_state(std::string_view display_name) {
  Result<std::unique_ptr<X11Display>> display = X11Display::open(display_name, nullptr);
  if (!display) {
    return display.error();
  }
  return std::unique_ptr<PointerState>(
      std::make_unique<X11PointerState>(std::move(display).value()));
}

}  // namespace tavrinel::platform
