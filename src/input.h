#pragma once

// The input thread: the only reader of the input queue. It performs each event in queue order
// through an injector that it makes on first use and keeps; events with a character key go to
// the main thread, where a fresh injector performs them, and the thread waits a bounded time for
// each such hand-off.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/events/event_poster.h"
#include "platform/keyboard_layout/keyboard_layout.h"
#include "platform/main_thread/main_thread.h"
#include "platform/pointer/pointer_state.h"
#include "src/input_event.h"
#include "src/result.h"

namespace tavrinel {

// Pause before every key-down and key-up the injector posts.
inline constexpr std::chrono::milliseconds kKeyPause{20};
// How long the input thread waits for a main-thread hand-off.
inline constexpr std::chrono::milliseconds kHandOffLimit{2000};
// Written into the source user-data field of every event the injector posts.
inline constexpr std::int64_t kSourceMarker = 100;

// The error texts of input, exactly as they are written.
inline constexpr std::string_view kMoveFailed = "failed creating event to move the mouse";
inline constexpr std::string_view kButtonFailed = "failed creating event to enter mouse button";
inline constexpr std::string_view kScrollFailed = "failed creating event to scroll";
inline constexpr std::string_view kKeyPressFailed = "failed creating event to press the key";
inline constexpr std::string_view kKeyReleaseFailed = "failed creating event to release the key";
inline constexpr std::string_view kSpecialPressFailed =
    "failed creating event to press special key";
inline constexpr std::string_view kSpecialReleaseFailed =
    "failed creating event to release special key";
inline constexpr std::string_view kNoTypingSource = "couldn't create an event source";
inline constexpr std::string_view kTypingEventFailed = "couldn't create a key event";

// The line written for an input event that failed: input error: Simulate("<message>").
std::string input_error_line(const Error& error);

// What the input thread and its injectors work with. Shared by the input thread and every
// hand-off, so everything in it must be usable from both threads.
struct InputPlatform {
  std::shared_ptr<platform::EventPoster> events;
  std::shared_ptr<platform::PointerState> pointer;
  std::shared_ptr<platform::KeyboardLayoutSource> layouts;
  std::shared_ptr<platform::MainThread> main_thread;

  // Sleeps for the pauses of keys and glides.
  std::function<void(std::chrono::milliseconds)> sleep = default_sleep;
  // The monotonic clock behind click counts.
  std::function<std::chrono::steady_clock::time_point()> now = [] {
    return std::chrono::steady_clock::now();
  };
  // Writes one diagnostic line (without its line break).
  std::function<void(std::string_view)> report = report_to_stderr;
  std::chrono::milliseconds key_pause = kKeyPause;
  std::chrono::milliseconds hand_off_limit = kHandOffLimit;

  static void default_sleep(std::chrono::milliseconds duration);
  static void report_to_stderr(std::string_view line);
};

// Posts pointer, button, scroll, key and media-key events through one event source (combined
// session state). Keeps the click history of each button and the keys it holds down; every key
// still held is released when the injector is dropped.
class Injector {
 public:
  // Nullptr when the event source cannot be made.
  static std::unique_ptr<Injector> create(const InputPlatform& platform);

  Injector(const InputPlatform& platform, std::unique_ptr<platform::EventSource> source);
  ~Injector();
  Injector(const Injector&) = delete;
  Injector& operator=(const Injector&) = delete;

  // A relative pointer move from where the pointer is now (a drag while a button is held).
  Result<void> move_by(std::int32_t dx, std::int32_t dy);
  // Press (down) or release one mouse button where the pointer is.
  Result<void> button(MouseButton button, bool down);
  Result<void> scroll_vertical(std::int32_t lines);
  Result<void> scroll_horizontal(std::int32_t lines);
  // Press (down) or release one key; the character 0 does nothing.
  Result<void> key(InputKey key, bool down);

  const InputPlatform& platform() const { return platform_; }

 private:
  struct HeldKey {
    InputKey key;
    std::uint16_t code = 0;
  };
  struct ButtonHistory {
    std::chrono::steady_clock::time_point last_press;
    std::int64_t clicks = 0;
  };

  platform::EventPoint pointer_place();
  Result<void> media_key(std::int64_t media_code, bool down);
  Result<void> keyboard_key(InputKey key, std::uint16_t code, bool down);
  // Takes the latest press of `key` off the held list.
  void forget_held(InputKey key);

  InputPlatform platform_;
  std::unique_ptr<platform::EventSource> source_;
  std::chrono::duration<double> double_click_interval_;
  platform::DisplayId display_;
  std::array<ButtonHistory, 3> buttons_;
  std::vector<HeldKey> held_;
};

// Performs one event with the injector.
Result<void> apply_input_event(Injector& injector, InputEvent event);

// True for the events that run on the main thread: a key whose key is a character, or a
// combination whose key or any modifier is one.
bool runs_on_main_thread(const InputEvent& event);

// Runs on the main thread for a handed-off event: a fresh injector performs it and is dropped.
void apply_on_main_thread(const InputPlatform& platform, InputEvent event);

// The input thread's loop; returns when every sender of the queue is gone.
void run_input_thread(InputQueueReceiver queue, InputPlatform platform);

// The body of the input thread: `run_input_thread`, with a panic ending only this thread.
void input_thread_entry(InputQueueReceiver queue, InputPlatform platform);

// Starts the input thread, detached. An error when the thread cannot be made.
Result<void> start_input_thread(InputQueueReceiver queue, InputPlatform platform);

}  // namespace tavrinel
