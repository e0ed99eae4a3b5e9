#pragma once

// The input vocabulary: the events that travel from the sessions to the input thread, and the
// input queue that carries them. Nothing here knows the phone's messages; `src/input_command.h`
// turns phone commands into these events.

#include <cstdint>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "src/runtime/unbounded_queue.h"

namespace tavrinel {

enum class MouseButton { Left, Middle, Right };

// One key the helper can press: a named key, or a character (`Kind::Unicode` with `unicode` set).
// The character 0 is a key that does nothing.
struct InputKey {
  enum class Kind : std::uint8_t {
    Alt,
    Backspace,
    Control,
    DownArrow,
    Escape,
    F11,
    LeftArrow,
    MediaNextTrack,
    MediaPlayPause,
    MediaPrevTrack,
    Meta,
    Return,
    RightArrow,
    Shift,
    Space,
    Tab,
    UpArrow,
    VolumeDown,
    VolumeMute,
    VolumeUp,
    Unicode,
  };

  Kind kind = Kind::Unicode;
  char32_t unicode = 0;  // the character of a `Kind::Unicode` key, 0 for every named key

  static constexpr InputKey named(Kind kind) { return InputKey{kind, 0}; }
  static constexpr InputKey character(char32_t c) { return InputKey{Kind::Unicode, c}; }
  constexpr bool is_character() const { return kind == Kind::Unicode; }

  friend constexpr bool operator==(const InputKey&, const InputKey&) = default;
};

// One synthetic input action, as it travels from a session to the input thread. Deltas are whole
// pixels (pointer) or lines (scroll).
struct InputEvent {
  // Move the pointer by (dx, dy) at once.
  struct Move {
    std::int32_t dx = 0;
    std::int32_t dy = 0;
    friend bool operator==(const Move&, const Move&) = default;
  };
  // Move the pointer by (dx, dy) in four steps spread over glide_ms.
  struct Glide {
    std::uint64_t glide_ms = 0;
    std::int32_t dx = 0;
    std::int32_t dy = 0;
    friend bool operator==(const Glide&, const Glide&) = default;
  };
  // Press (down) or release one mouse button.
  struct Button {
    bool down = false;
    MouseButton button = MouseButton::Left;
    friend bool operator==(const Button&, const Button&) = default;
  };
  // Scroll vertically by dy, then horizontally by dx.
  struct Scroll {
    std::int32_t dx = 0;
    std::int32_t dy = 0;
    friend bool operator==(const Scroll&, const Scroll&) = default;
  };
  // Press and release one mouse button.
  struct Click {
    MouseButton button = MouseButton::Left;
    friend bool operator==(const Click&, const Click&) = default;
  };
  // Press and release one key.
  struct Key {
    InputKey key;
    friend bool operator==(const Key&, const Key&) = default;
  };
  // Type the text (UTF-8; 1 to 2000 characters when made from a phone command).
  struct Text {
    std::string s;
    friend bool operator==(const Text&, const Text&) = default;
  };
  // Hold `mods` in order, press and release `key`, let go of `mods` in reverse order.
  struct Combo {
    std::vector<InputKey> mods;
    InputKey key;
    friend bool operator==(const Combo&, const Combo&) = default;
  };

  using Variant = std::variant<Move, Glide, Button, Scroll, Click, Key, Text, Combo>;

  InputEvent() = default;
  // An event of one kind: InputEvent{InputEvent::Move{1, 2}}.
  template <class E>
  requires std::is_constructible_v<Variant, E&&> InputEvent(E event) : value(std::move(event)) {}

  Variant value;

  friend bool operator==(const InputEvent&, const InputEvent&) = default;
};

// The queue from the sessions to the input thread: no bound, senders never wait, one reader.
using InputQueueSender = rt::UnboundedSender<InputEvent>;
using InputQueueReceiver = rt::UnboundedReceiver<InputEvent>;

std::pair<InputQueueSender, InputQueueReceiver> input_queue();

}  // namespace tavrinel
