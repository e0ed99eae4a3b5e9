#pragma once

// Phone commands as input: which commands are input, and the event each one becomes.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "src/input_event.h"
#include "src/messages.h"

namespace tavrinel {

// How long a move over Bluetooth LE is spread out.
inline constexpr std::uint64_t kBluetoothGlideMs = 25;

// The most characters one "text" command types; the rest is dropped.
inline constexpr std::size_t kMaxTextCharacters = 2000;

// Turns one opened phone command into at most one input event. `over_bluetooth` is true on a
// session whose transport is "bluetooth" (moves then glide). Commands that are not input, and
// input that makes no sense (unknown key or shortcut, empty text, zero move), give nothing.
std::optional<InputEvent> to_input_event(Command command, bool over_bluetooth);

// The phone's key names ("up", "enter", "cmd", ...) or one character; nothing for anything else.
std::optional<InputKey> parse_key_name(std::string_view name);

// "right" and "middle"; every other text is the left button.
MouseButton parse_button_name(std::string_view name);

// True for the key names that press a media key ("next", "prev", "mute", "volup", "voldown",
// "playpause"): the now-playing poller should look again after them.
bool is_media_key(std::string_view name);

// A phone delta as a whole number: rounded half away from zero, clamped to the 32-bit range,
// not-a-number as 0.
std::int32_t whole_delta(double delta);

}  // namespace tavrinel
