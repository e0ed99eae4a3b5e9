#pragma once

// What the input thread reads about the pointer and the display, shaped after the Mac's calls:
// the pointer location in screen points with the origin at the bottom left, the mask of pressed
// mouse buttons, the user's double-click interval, the main display and its height in pixels.

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace tavrinel::platform {

struct ScreenPoint {
  double x = 0;
  double y = 0;
  friend bool operator==(const ScreenPoint&, const ScreenPoint&) = default;
};

using DisplayId = std::uint32_t;

// Bits of `pressed_mouse_buttons`.
inline constexpr std::uint32_t kPressedLeft = 1u << 0;
inline constexpr std::uint32_t kPressedRight = 1u << 1;
inline constexpr std::uint32_t kPressedMiddle = 1u << 2;

// The Mac's default double-click interval, for systems that have no global setting.
inline constexpr std::chrono::milliseconds kDefaultDoubleClickInterval{500};

// Thread-safe: the input thread and the main thread read it.
class PointerState {
 public:
  virtual ~PointerState() = default;

  // Screen points, origin at the bottom left of the main display, y up.
  virtual ScreenPoint mouse_location() = 0;
  // Bit 0: left, bit 1: right, bit 2: middle.
  virtual std::uint32_t pressed_mouse_buttons() = 0;
  virtual std::chrono::duration<double> double_click_interval() = 0;
  virtual DisplayId main_display() = 0;
  virtual std::size_t display_pixels_high(DisplayId display) = 0;
};

}  // namespace tavrinel::platform
