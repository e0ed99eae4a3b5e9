/*
 * Builds an InputPlatform from recording and fake parts that the test keeps hold of, so it can set
 * the state the code reads and then look at what was posted. Pauses go into the same recorder as
 * events, which puts both in one sequence. The clock and the report lines share one mutex, because
 * the input loop may use them from another thread.
 */
#pragma once

// The input platform of the unit tests: an event recorder that also records the pauses, a fake
// pointer and main thread, the US layout, a clock the test moves and the diagnostic lines kept.

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/events/event_recorder.h"
#include "platform/keyboard_layout/fake_keyboard_layout_source.h"
#include "platform/main_thread/fake_main_thread.h"
#include "platform/pointer/fake_pointer_state.h"
#include "src/input.h"

namespace tavrinel {

class InputFixture : public testing::Test {
 protected:
  InputPlatform make_platform() {
    InputPlatform platform;
    platform.events = recorder;
    platform.pointer = pointer;
    platform.layouts = layouts;
    platform.main_thread = main_thread;
    platform.sleep = [recorder = recorder](std::chrono::milliseconds d) { recorder->pause(d); };
    // This callback and report capture the fixture itself, so a platform made here must not be
    // used after the test object is gone.
    platform.now = [this] {
      std::lock_guard lock(mutex_);
      return now_;
    };
    platform.report = [this](std::string_view line) {
      std::lock_guard lock(mutex_);
      lines_.emplace_back(line);
    };
    return platform;
  }

  void advance(std::chrono::milliseconds by) {
    std::lock_guard lock(mutex_);
    now_ += by;
  }

  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

  std::shared_ptr<platform::EventRecorder> recorder = std::make_shared<platform::EventRecorder>();
  std::shared_ptr<platform::FakePointerState> pointer =
      std::make_shared<platform::FakePointerState>();
  std::shared_ptr<platform::FakeKeyboardLayoutSource> layouts =
      std::make_shared<platform::FakeKeyboardLayoutSource>(platform::us_keyboard_layout(),
                                                           platform::us_keyboard_layout());
  std::shared_ptr<platform::FakeMainThread> main_thread =
      std::make_shared<platform::FakeMainThread>();

 private:
  std::mutex mutex_;
  std::chrono::steady_clock::time_point now_{std::chrono::hours(1)};
  std::vector<std::string> lines_;
};

// Shorthands for expected events.
inline platform::KeyboardEvent key_down(std::uint16_t code) {
  return {code, true, {}, kSourceMarker};
}
inline platform::KeyboardEvent key_up(std::uint16_t code) {
  return {code, false, {}, kSourceMarker};
}
inline platform::RecordedPause pause_of(std::chrono::milliseconds duration) {
  return {duration};
}
inline platform::SystemDefinedEvent media(std::int64_t code, bool down) {
  // The key code sits from bit 16 up and the edge in bits 8 to 15: code 16 pressed gives 0x100a00,
  // released 0x100b00.
  const std::uint64_t flags = down ? 0xa00 : 0xb00;
  return {flags, 8, (code << 16) | static_cast<std::int64_t>(flags), -1, kSourceMarker};
}

}  // namespace tavrinel
