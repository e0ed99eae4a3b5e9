/*
 * Answers each pointer query from values held in memory, which the setters replace. One mutex
 * guards them, so a test can change them while another thread reads. Each call locks on its own: a
 * reader can run between two setters and see the first change without the second.
 */
#pragma once

// A test double of the pointer state: whatever the test sets.

#include <mutex>

#include "platform/pointer/pointer_state.h"

namespace tavrinel::platform {

class FakePointerState final : public PointerState {
 public:
  ScreenPoint mouse_location() override {
    std::lock_guard lock(mutex_);
    return location_;
  }
  std::uint32_t pressed_mouse_buttons() override {
    std::lock_guard lock(mutex_);
    return pressed_;
  }
  std::chrono::duration<double> double_click_interval() override {
    std::lock_guard lock(mutex_);
    return interval_;
  }
  // Needs no lock, since the identifier is a constant.
  DisplayId main_display() override { return kDisplay; }
  std::size_t display_pixels_high(DisplayId display) override {
    std::lock_guard lock(mutex_);
    // Any identifier but kDisplay reads as zero pixels high, whatever height was set.
    return display == kDisplay ? height_ : 0;
  }

  void set_location(ScreenPoint location) {
    std::lock_guard lock(mutex_);
    location_ = location;
  }
  // Takes the kPressed bits combined: left and middle together are 1 | 4 = 5.
  void set_pressed(std::uint32_t pressed) {
    std::lock_guard lock(mutex_);
    pressed_ = pressed;
  }
  void set_double_click_interval(std::chrono::duration<double> interval) {
    std::lock_guard lock(mutex_);
    interval_ = interval;
  }
  void set_height(std::size_t height) {
    std::lock_guard lock(mutex_);
    height_ = height;
  }

  static constexpr DisplayId kDisplay = 1;

 private:
  std::mutex mutex_;
  ScreenPoint location_{};
  std::uint32_t pressed_ = 0;
  std::chrono::duration<double> interval_ = kDefaultDoubleClickInterval;
  std::size_t height_ = 800;
};

}  // namespace tavrinel::platform
