#include "platform/pointer/x11_pointer_state.h"

#include <X11/Xlib.h>

#include <mutex>
#include <string>

namespace tavrinel::platform {

namespace {

class X11PointerState final : public PointerState {
 public:
  explicit X11PointerState(Display* display) : display_(display) {}
  ~X11PointerState() override { XCloseDisplay(display_); }
  X11PointerState(const X11PointerState&) = delete;
  X11PointerState& operator=(const X11PointerState&) = delete;

  ScreenPoint mouse_location() override {
    std::lock_guard lock(mutex_);
    const Query query = query_pointer();
    const int height = DisplayHeight(display_, DefaultScreen(display_));
    return ScreenPoint{static_cast<double>(query.x), static_cast<double>(height - query.y)};
  }

  std::uint32_t pressed_mouse_buttons() override {
    std::lock_guard lock(mutex_);
    const unsigned mask = query_pointer().mask;
    std::uint32_t pressed = 0;
    if (mask & Button1Mask) {
      pressed |= kPressedLeft;
    }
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
    return static_cast<DisplayId>(DefaultScreen(display_));
  }

  std::size_t display_pixels_high(DisplayId display) override {
    std::lock_guard lock(mutex_);
    if (static_cast<int>(display) >= ScreenCount(display_)) {
      return 0;
    }
    return static_cast<std::size_t>(DisplayHeight(display_, static_cast<int>(display)));
  }

 private:
  struct Query {
    int x = 0;
    int y = 0;
    unsigned mask = 0;
  };

  Query query_pointer() {
    Window root = 0;
    Window child = 0;
    int window_x = 0;
    int window_y = 0;
    Query query;
    XQueryPointer(display_, DefaultRootWindow(display_), &root, &child, &query.x, &query.y,
                  &window_x, &window_y, &query.mask);
    return query;
  }

  std::mutex mutex_;
  Display* display_;
};

}  // namespace

Result<std::unique_ptr<PointerState>> make_x11_pointer_state(std::string_view display_name) {
  const std::string name(display_name);
  Display* display = XOpenDisplay(name.empty() ? nullptr : name.c_str());
  if (display == nullptr) {
    return make_error("cannot open the X display " + (name.empty() ? "named by DISPLAY" : name));
  }
  return std::unique_ptr<PointerState>(std::make_unique<X11PointerState>(display));
}

}  // namespace tavrinel::platform
