/*
 * Applies queued input events to the desktop as synthetic mouse, scroll, keyboard and media-key
 * events. A detached thread drains the queue in batches and sends each event through one
 * long-lived Injector, created when first needed; events that involve a character key are handed
 * to the main thread instead, where an Injector of their own applies them. The input thread waits
 * for each hand-off, up to a limit, so that events normally keep their order. The Injector
 * remembers which keys are down and how recently each button was pressed, and its destructor
 * releases what is still held. A failed event becomes one reported line, and the next event is
 * still applied.
 */
#include "src/input.h"

#include <cmath>
#include <future>
#include <limits>
#include <thread>

#include "src/error_line.h"
#include "src/input_key_code.h"
#include "src/runtime/panic.h"
#include "src/utf8_text.h"

namespace tavrinel {

namespace {

using platform::EventPoint;
using platform::KeyboardEvent;
using platform::MouseEvent;
using platform::MouseEventType;
using Kind = InputKey::Kind;

constexpr std::int32_t kInt32Max = std::numeric_limits<std::int32_t>::max();
constexpr std::int32_t kInt32Min = std::numeric_limits<std::int32_t>::min();

// The four steps of a glide and the modifier flags of media keys.
constexpr std::int64_t kGlideSteps = 4;
// The same value serves twice in media_key: as the event's modifier flags and as the low bits of
// data1.
constexpr std::uint64_t kMediaFlagsDown = 0xa00;
constexpr std::uint64_t kMediaFlagsUp = 0xb00;

// A chunk of typed text is sent once it holds this many UTF-16 units or more.
constexpr std::size_t kChunkUnits = 19;

// How a named key is posted: a virtual key code, or a system media-key code.
struct PostedAs {
  bool media = false;
  std::int64_t code = 0;
};

// Character keys must be ruled out first, as Injector::key does: their code depends on the
// keyboard layout, so reaching this function with one panics.
PostedAs posted_as(Kind kind) {
  switch (kind) {
    case Kind::Alt:
      return {false, 58};
    case Kind::Backspace:
      return {false, 51};
    case Kind::Control:
      return {false, 59};
    case Kind::DownArrow:
      return {false, 125};
    case Kind::Escape:
      return {false, 53};
    case Kind::F11:
      return {false, 103};
    case Kind::LeftArrow:
      return {false, 123};
    case Kind::MediaNextTrack:
      return {true, platform::kMediaKeyNext};
    case Kind::MediaPlayPause:
      return {true, platform::kMediaKeyPlay};
    case Kind::MediaPrevTrack:
      return {true, platform::kMediaKeyPrevious};
    case Kind::Meta:
      return {false, 55};
    case Kind::Return:
      return {false, 36};
    case Kind::RightArrow:
      return {false, 124};
    case Kind::Shift:
      return {false, 56};
    case Kind::Space:
      return {false, 49};
    case Kind::Tab:
      return {false, 48};
    case Kind::UpArrow:
      return {false, 126};
    case Kind::VolumeDown:
      return {true, platform::kMediaKeySoundDown};
    case Kind::VolumeMute:
      return {true, platform::kMediaKeyMute};
    case Kind::VolumeUp:
      return {true, platform::kMediaKeySoundUp};
    case Kind::Unicode:
      break;
  }
  panic("a character key has no fixed key code");
}

// A screen coordinate as a whole number: cut toward zero, saturated, not-a-number as 0.
std::int64_t whole_coordinate(double value) {
  // Not-a-number must be caught first: every comparison with it is false, so it would pass both
  // range checks below and reach the cast.
  if (std::isnan(value)) {
    return 0;
  }
  const double cut = std::trunc(value);
  // The range checks come before the cast because converting a double that does not fit the
  // integer type is undefined. In range, -3.7 becomes -3.
  if (cut >= static_cast<double>(kInt32Max)) {
    return kInt32Max;
  }
  if (cut <= static_cast<double>(kInt32Min)) {
    return kInt32Min;
  }
  return static_cast<std::int64_t>(cut);
}

// The wheel value for scrolling by `lines`: the wheel turns the other way, and -(-2^31) stays
// inside 32 bits.
std::int32_t wheel_for(std::int32_t lines) {
  return lines == kInt32Min ? kInt32Max : -lines;
}

// The index selects the button's own entry in the injector's click history, so clicks of different
// buttons never add up.
std::size_t button_index(MouseButton button) {
  switch (button) {
    case MouseButton::Left:
      return 0;
    case MouseButton::Middle:
      return 1;
    case MouseButton::Right:
      return 2;
  }
  return 0;
}

Error error(std::string_view message) {
  return make_error(std::string(message));
}

// A failed press returns at once and posts no release.
Result<void> click(Injector& injector, MouseButton button) {
  if (Result<void> pressed = injector.button(button, true); !pressed) {
    return pressed;
  }
  return injector.button(button, false);
}

// When the press succeeds and the release fails, the key stays in the injector's held list, so its
// destructor tries the release again.
Result<void> key_click(Injector& injector, InputKey key) {
  if (Result<void> pressed = injector.key(key, true); !pressed) {
    return pressed;
  }
  return injector.key(key, false);
}

// Each step moves to a rounded share of the whole distance, less what was already covered, so
// rounding never accumulates. With dx = 10 the targets are 2, 5, 7 and 10, and the moves 2, 3, 2
// and 3. A failed move ends the glide where it stands.
Result<void> glide(Injector& injector, const InputEvent::Glide& glide) {
  // A glide_ms of 100 gives a pause of 25 ms. It is slept only between steps, three times, so the
  // glide lasts about 75 ms.
  const std::chrono::milliseconds pause(static_cast<std::int64_t>(
      std::min<std::uint64_t>(glide.glide_ms / static_cast<std::uint64_t>(kGlideSteps),
                              std::numeric_limits<std::int64_t>::max())));
  std::int64_t done_x = 0;
  std::int64_t done_y = 0;
  for (std::int64_t step = 1; step <= kGlideSteps; ++step) {
    // 64-bit products: step * dx cannot overflow, and each quotient lies between 0 and dx.
    const std::int64_t target_x = step * glide.dx / kGlideSteps;
    const std::int64_t target_y = step * glide.dy / kGlideSteps;
    const auto move_x = static_cast<std::int32_t>(target_x - done_x);
    const auto move_y = static_cast<std::int32_t>(target_y - done_y);
    done_x = target_x;
    done_y = target_y;
    // Short glides have empty steps: dx = 1 with dy = 0 has targets 0, 0, 0 and 1. Those post
    // nothing but still pause, which keeps the timing.
    if (move_x != 0 || move_y != 0) {
      if (Result<void> moved = injector.move_by(move_x, move_y); !moved) {
        return moved;
      }
    }
    if (step < kGlideSteps) {
      injector.platform().sleep(pause);
    }
  }
  return {};
}

// The two axes are separate events, vertical first; an axis at 0 posts nothing, and a failed
// vertical scroll leaves out the horizontal one.
Result<void> scroll(Injector& injector, const InputEvent::Scroll& scroll) {
  if (scroll.dy != 0) {
    if (Result<void> scrolled = injector.scroll_vertical(scroll.dy); !scrolled) {
      return scrolled;
    }
  }
  if (scroll.dx != 0) {
    return injector.scroll_horizontal(scroll.dx);
  }
  return {};
}

// Modifiers go down in the given order and come up in reverse around the key's click. Control and
// Shift with Tab give Control down, Shift down, Tab down, Tab up, Shift up, Control up.
Result<void> combo(Injector& injector, const InputEvent::Combo& combo) {
  for (std::size_t pressed = 0; pressed < combo.mods.size(); ++pressed) {
    if (Result<void> held = injector.key(combo.mods[pressed], true); !held) {
      // Let go of the modifiers already down, so no key stays held after a failed combination.
      for (std::size_t i = pressed; i-- > 0;) {
        (void)injector.key(combo.mods[i], false);
      }
      return held;
    }
  }
  // The result is kept rather than returned at once, so the modifiers are released even when the
  // click fails. Only the click's outcome is reported; failures of these releases are dropped.
  Result<void> result = key_click(injector, combo.key);
  for (std::size_t i = combo.mods.size(); i-- > 0;) {
    (void)injector.key(combo.mods[i], false);
  }
  return result;
}

// Types text as keyboard events that carry it, in chunks of at most 20 UTF-16 units, from a
// source of its own; tab and line feed are pressed as keys, carriage returns are skipped.
class Typist {
 public:
  Typist(Injector& injector, std::unique_ptr<platform::EventSource> source)
      : injector_(injector), source_(std::move(source)) {}

  Result<void> type(std::string_view text) {
    while (!text.empty()) {
      // The loop advances by the decoded length alone, so it relies on the decoder consuming at
      // least one byte of non-empty text.
      const DecodedScalar step = decode_utf8_scalar(text);
      text.remove_prefix(step.length);
      if (step.scalar == U'\t' || step.scalar == U'\n') {
        // Pending text must go out before the key, or the two would change places: "ab", a tab and
        // "c" become the chunk "ab", a Tab click and the chunk "c".
        if (Result<void> flushed = flush(); !flushed) {
          return flushed;
        }
        const Kind key = step.scalar == U'\t' ? Kind::Tab : Kind::Return;
        if (Result<void> pressed = key_click(injector_, InputKey::named(key)); !pressed) {
          return pressed;
        }
      } else if (step.scalar != U'\r') {
        append_utf16(chunk_, step.scalar);
        // One scalar adds one or two units. A chunk of 18 that receives a surrogate pair reaches
        // 20 and is sent, so no pair is split between chunks.
        if (chunk_.size() >= kChunkUnits) {
          if (Result<void> flushed = flush(); !flushed) {
            return flushed;
          }
        }
      }
    }
    return flush();
  }

 private:
  Result<void> flush() {
    if (chunk_.empty()) {
      return {};
    }
    // The press and the release both carry the chunk, so it is cleared only after both are posted.
    // The last field is 0 here, where the injector's own events carry kSourceMarker.
    for (const bool down : {true, false}) {
      if (!source_->post_keyboard(KeyboardEvent{0, down, chunk_, 0})) {
        return error(kTypingEventFailed);
      }
    }
    chunk_.clear();
    return {};
  }

  // Used only for the Tab and Return clicks, while the text itself goes through source_. The
  // injector must outlive the typist.
  Injector& injector_;
  std::unique_ptr<platform::EventSource> source_;
  std::u16string chunk_;
};

// The source is created for this one text and goes away with the typist; without it nothing is
// typed, not even the tabs and line feeds.
Result<void> type_text(Injector& injector, std::string_view text) {
  std::unique_ptr<platform::EventSource> source =
      injector.platform().events->create_source(platform::EventSourceState::HidSystem);
  if (!source) {
    return error(kNoTypingSource);
  }
  return Typist(injector, std::move(source)).type(text);
}

// Runs the event on the main thread and waits, so that the next queued event does not overtake it
// unless the limit passes first.
void hand_off(const InputPlatform& platform, InputEvent event) {
  std::promise<void> done;
  std::future<void> finished = done.get_future();
  // The job may still run after the wait has given up and this function has returned, so it owns
  // everything it uses and captures nothing by reference. The promise makes it move-only.
  auto job = [platform, event = std::move(event), done = std::move(done)]() mutable {
    // Catching here keeps the exception out of the main loop and lets the signal below be given
    // after a failure too.
    try {
      apply_on_main_thread(platform, std::move(event));
    } catch (...) {
      report_escaped_exception(std::current_exception());
    }
    done.set_value();
  };
  if (!platform.main_thread->run_on_main(std::move(job))) {
    return;
  }
  // Either the signal, the job dropped unrun (a broken promise), or the limit.
  finished.wait_for(platform.hand_off_limit);
}

}  // namespace

std::string input_error_line(const Error& error) {
  return "input error: Simulate(\"" + error.message + "\")";
}

void InputPlatform::default_sleep(std::chrono::milliseconds duration) {
  std::this_thread::sleep_for(duration);
}

void InputPlatform::report_to_stderr(std::string_view line) {
  write_error_line(line);
}

// Null when the platform gives no event source. Callers check for it and drop the event.
std::unique_ptr<Injector> Injector::create(const InputPlatform& platform) {
  std::unique_ptr<platform::EventSource> source =
      platform.events->create_source(platform::EventSourceState::CombinedSession);
  if (!source) {
    return nullptr;
  }
  return std::make_unique<Injector>(platform, std::move(source));
}

// The double-click interval and the main display are read once and kept for the injector's whole
// life.
Injector::Injector(const InputPlatform& platform, std::unique_ptr<platform::EventSource> source)
    : platform_(platform),
      source_(std::move(source)),
      double_click_interval_(platform_.pointer->double_click_interval()),
      display_(platform_.pointer->main_display()) {
  // The first press of each button measures its distance from this moment, since there is no
  // earlier press to compare with.
  const auto created = platform_.now();
  for (ButtonHistory& history : buttons_) {
    history.last_press = created;
  }
}

Injector::~Injector() {
  // Releases the newest key first. A successful release removes the entry through forget_held, and
  // a failed one is removed below, so every round shortens the list and the loop ends. key() takes
  // its argument by value, which matters because the entry it came from is erased during the call.
  while (!held_.empty()) {
    const std::size_t before = held_.size();
    (void)key(held_.back().key, false);
    if (held_.size() == before) {
      held_.pop_back();  // the release failed; there is nothing more to try for this key
    }
  }
}

// Removes only the newest entry for the key, so a key pressed twice needs two releases. A release
// without a recorded press changes nothing.
void Injector::forget_held(InputKey key) {
  for (auto held = held_.rbegin(); held != held_.rend(); ++held) {
    if (held->key == key) {
      // A reverse iterator's base() lies one element further on, so the iterator is advanced first
      // to make base() name the element found.
      held_.erase(std::next(held).base());
      return;
    }
  }
}

// The pointer's location and posted events count y from opposite edges, so y is flipped against
// the main display's height: at 1080 pixels, 200 becomes 880. The subtraction is done in 64 bits,
// where the saturated values cannot overflow.
EventPoint Injector::pointer_place() {
  const platform::ScreenPoint location = platform_.pointer->mouse_location();
  const std::size_t pixels_high = platform_.pointer->display_pixels_high(display_);
  const std::int64_t height = pixels_high > static_cast<std::size_t>(kInt32Max)
                                  ? kInt32Max
                                  : static_cast<std::int64_t>(pixels_high);
  return EventPoint{static_cast<double>(whole_coordinate(location.x)),
                    static_cast<double>(height - whole_coordinate(location.y))};
}

// Posts the new absolute place together with the relative movement. While a button is down the
// movement must be posted as a drag, and left wins when both left and right are down.
Result<void> Injector::move_by(std::int32_t dx, std::int32_t dy) {
  const EventPoint place = pointer_place();
  const std::uint32_t pressed = platform_.pointer->pressed_mouse_buttons();
  MouseEvent event;
  event.location = EventPoint{place.x + dx, place.y + dy};
  if (pressed & platform::kPressedLeft) {
    event.type = MouseEventType::LeftMouseDragged;
  } else if (pressed & platform::kPressedRight) {
    event.type = MouseEventType::RightMouseDragged;
    event.button = platform::kMouseButtonRight;
  }
  event.delta_x = dx;
  event.delta_y = dy;
  event.user_data = kSourceMarker;
  if (!source_->post_mouse(event)) {
    return error(kMoveFailed);
  }
  return {};
}

Result<void> Injector::button(MouseButton button, bool down) {
  ButtonHistory& history = buttons_[button_index(button)];
  if (down) {
    const auto now = platform_.now();
    // Only presses count, each measured from the previous press of the same button. With an
    // interval of 500 ms, presses at 1000, 1300 and 2000 ms have click counts 1, 2 and 1. A
    // release leaves the history alone and so carries the count of its press.
    history.clicks = now - history.last_press < double_click_interval_ ? history.clicks + 1 : 1;
    history.last_press = now;
  }
  MouseEvent event;
  event.location = pointer_place();
  switch (button) {
    case MouseButton::Left:
      event.type = down ? MouseEventType::LeftMouseDown : MouseEventType::LeftMouseUp;
      event.button = platform::kMouseButtonLeft;
      break;
    case MouseButton::Right:
      event.type = down ? MouseEventType::RightMouseDown : MouseEventType::RightMouseUp;
      event.button = platform::kMouseButtonRight;
      break;
    case MouseButton::Middle:
      event.type = down ? MouseEventType::OtherMouseDown : MouseEventType::OtherMouseUp;
      event.button = platform::kMouseButtonCenter;
      break;
  }
  event.click_state = history.clicks;
  event.user_data = kSourceMarker;
  if (!source_->post_mouse(event)) {
    return error(kButtonFailed);
  }
  return {};
}

Result<void> Injector::scroll_vertical(std::int32_t lines) {
  if (!source_->post_scroll({platform::ScrollUnit::Line, 1, wheel_for(lines), 0, kSourceMarker})) {
    return error(kScrollFailed);
  }
  return {};
}

// The horizontal amount is the second wheel value, so the event declares two wheels and leaves the
// first at 0.
Result<void> Injector::scroll_horizontal(std::int32_t lines) {
  if (!source_->post_scroll({platform::ScrollUnit::Line, 2, 0, wheel_for(lines), kSourceMarker})) {
    return error(kScrollFailed);
  }
  return {};
}

// Posts one press or release and keeps the held list in step with it. A character's code comes
// from the current layout, a named key's from the fixed table.
Result<void> Injector::key(InputKey key, bool down) {
  if (key.is_character()) {
    // Character 0 counts as success without posting anything or entering the held list.
    if (key.unicode == 0) {
      return {};
    }
    // A held character is released with the code it was pressed with.
    if (!down) {
      // The layout may have changed since the press, and a fresh lookup could then release a
      // different key. Only a character with no recorded press falls through to the lookup below.
      for (auto held = held_.rbegin(); held != held_.rend(); ++held) {
        if (held->key == key) {
          return keyboard_key(key, held->code, false);
        }
      }
    }
    return keyboard_key(key, key_code_for_character(*platform_.layouts, key.unicode), down);
  }
  const PostedAs posted = posted_as(key.kind);
  if (posted.media) {
    if (Result<void> result = media_key(posted.code, down); !result) {
      return result;
    }
    if (down) {
      // The stored code 0 is never read: the release of a named key takes its code from posted_as
      // again.
      held_.push_back({key, 0});
    } else {
      forget_held(key);
    }
    return {};
  }
  return keyboard_key(key, static_cast<std::uint16_t>(posted.code), down);
}

Result<void> Injector::keyboard_key(InputKey key, std::uint16_t code, bool down) {
  // The pause precedes every ordinary key event, presses and releases alike, so one click waits
  // twice. Media keys do not pass through here and are not delayed.
  platform_.sleep(platform_.key_pause);
  if (!source_->post_keyboard(KeyboardEvent{code, down, {}, kSourceMarker})) {
    return error(down ? kKeyPressFailed : kKeyReleaseFailed);
  }
  // The held list changes only after the event was posted: a failed press leaves nothing to
  // release, and a failed release stays recorded for another try.
  if (down) {
    held_.push_back({key, code});
  } else {
    forget_held(key);
  }
  return {};
}

Result<void> Injector::media_key(std::int64_t media_code, bool down) {
  const std::uint64_t flags = down ? kMediaFlagsDown : kMediaFlagsUp;
  platform::SystemDefinedEvent event;
  event.modifier_flags = flags;
  event.subtype = platform::kSubtypeAuxiliaryKey;
  // The media code sits above the low 16 bits, which hold the flags: a code of 3 going down gives
  // 0x30a00.
  event.data1 = (media_code << 16) | static_cast<std::int64_t>(flags);
  event.data2 = -1;
  event.user_data = kSourceMarker;
  if (!source_->post_system_defined(event)) {
    return error(down ? kSpecialPressFailed : kSpecialReleaseFailed);
  }
  return {};
}

// The final branch takes whatever alternative is left, which is text. A new kind of event needs
// its own branch before it, or it is treated as text too.
Result<void> apply_input_event(Injector& injector, InputEvent event) {
  return std::visit(
      [&injector](auto& e) -> Result<void> {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, InputEvent::Move>) {
          return injector.move_by(e.dx, e.dy);
        } else if constexpr (std::is_same_v<E, InputEvent::Glide>) {
          return glide(injector, e);
        } else if constexpr (std::is_same_v<E, InputEvent::Button>) {
          return injector.button(e.button, e.down);
        } else if constexpr (std::is_same_v<E, InputEvent::Scroll>) {
          return scroll(injector, e);
        } else if constexpr (std::is_same_v<E, InputEvent::Click>) {
          return click(injector, e.button);
        } else if constexpr (std::is_same_v<E, InputEvent::Key>) {
          return key_click(injector, e.key);
        } else if constexpr (std::is_same_v<E, InputEvent::Combo>) {
          return combo(injector, e);
        } else {
          return type_text(injector, e.s);
        }
      },
      event.value);
}

// True for events that reach the keyboard layout lookup, which only character keys do. Typed text
// stays on the input thread, since it carries its characters in the events and presses only Tab
// and Return as keys.
bool runs_on_main_thread(const InputEvent& event) {
  if (const auto* key = std::get_if<InputEvent::Key>(&event.value)) {
    return key->key.is_character();
  }
  if (const auto* combo = std::get_if<InputEvent::Combo>(&event.value)) {
    if (combo->key.is_character()) {
      return true;
    }
    for (const InputKey& mod : combo->mods) {
      if (mod.is_character()) {
        return true;
      }
    }
  }
  return false;
}

// The injector lives for this one event, so a key left down by a failed release gets one more
// release attempt before this returns.
void apply_on_main_thread(const InputPlatform& platform, InputEvent event) {
  std::unique_ptr<Injector> injector = Injector::create(platform);
  if (!injector) {
    return;
  }
  if (Result<void> result = apply_input_event(*injector, std::move(event)); !result) {
    platform.report(input_error_line(result.error()));
  }
}

// An empty batch ends the loop, and destroying the injector then releases the keys still held.
void run_input_thread(InputQueueReceiver queue, InputPlatform platform) {
  std::unique_ptr<Injector> injector;
  // One wake-up per batch: everything queued meanwhile is applied in order before sleeping again.
  for (std::deque<InputEvent> batch = queue.receive_all_blocking(); !batch.empty();
       batch = queue.receive_all_blocking()) {
    for (InputEvent& event : batch) {
      if (runs_on_main_thread(event)) {
        hand_off(platform, std::move(event));
        continue;
      }
      // One injector serves all events applied on this thread, which is what lets separate clicks
      // add up to a double click. While none can be created, each event is dropped and the next
      // one tries again.
      if (!injector) {
        injector = Injector::create(platform);
        if (!injector) {
          continue;
        }
      }
      if (Result<void> result = apply_input_event(*injector, std::move(event)); !result) {
        platform.report(input_error_line(result.error()));
      }
    }
  }
}

// An exception that left a thread's function would end the whole process, so it is reported here
// and only the input thread stops.
void input_thread_entry(InputQueueReceiver queue, InputPlatform platform) {
  try {
    run_input_thread(std::move(queue), std::move(platform));
  } catch (...) {
    report_escaped_exception(std::current_exception());
  }
}

// The detached thread cannot be joined and owns its queue and platform; it ends when the queue
// delivers an empty batch. The returned error covers only a failure to start it.
Result<void> start_input_thread(InputQueueReceiver queue, InputPlatform platform) {
  try {
    std::thread(input_thread_entry, std::move(queue), std::move(platform)).detach();
  } catch (const std::system_error& failure) {
    return make_error(std::string("cannot start the input thread: ") + failure.what());
  }
  return {};
}

}  // namespace tavrinel
