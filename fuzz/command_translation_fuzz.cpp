// Command translation: an opened command becomes at most one input event for the input thread.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <span>
#include <type_traits>
#include <variant>

#include "fuzz/fuzz_support.h"
#include "src/input_command.h"
#include "src/input_event.h"
#include "src/messages.h"

using namespace tavrinel;

namespace {

// Rounded half away from zero, clamped to the 32-bit range, not-a-number as 0.
std::int32_t expected_delta(double delta) {
  // Not-a-number fails both comparisons below and would reach the cast, whose result is then
  // undefined, so it is handled first.
  if (std::isnan(delta)) {
    return 0;
  }
  // 2.5 becomes 3, -2.5 becomes -3 and 0.4 becomes 0.
  const double rounded = std::round(delta);
  // The limits are compared as doubles, which hold both exactly, because casting a value outside
  // the 32-bit range is undefined. Infinities end here or in the next test; -3e9, for example,
  // gives -2147483648.
  if (rounded >= static_cast<double>(std::numeric_limits<std::int32_t>::max())) {
    return std::numeric_limits<std::int32_t>::max();
  }
  if (rounded <= static_cast<double>(std::numeric_limits<std::int32_t>::min())) {
    return std::numeric_limits<std::int32_t>::min();
  }
  return static_cast<std::int32_t>(rounded);
}

// Works out the expected event from the command alone and compares it with the one given. The
// branches have no final else, so a command type named in none of them passes unchecked; a new
// type needs its own branch or a place in the last list.
void check_event(const Command& command, const std::optional<InputEvent>& event,
                 bool over_bluetooth) {
  std::visit(
      [&](const auto& c) {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, Command::Move>) {
          const std::int32_t dx = expected_delta(c.dx);
          const std::int32_t dy = expected_delta(c.dy);
          // Decided after rounding: deltas of 0.4 and -0.4 must give no event, while 0.5 and 0
          // must give a move by 1 and 0.
          if (dx == 0 && dy == 0) {
            fuzz::check(!event, "a move by nothing gave an event");
          } else if (over_bluetooth) {
            // The transport changes only the kind of event and adds the glide's duration; the
            // deltas are the same as for a plain move.
            fuzz::check(event && *event == InputEvent{InputEvent::Glide{kBluetoothGlideMs, dx, dy}},
                        "a move over Bluetooth LE is not the glide by its whole deltas");
          } else {
            fuzz::check(event && *event == InputEvent{InputEvent::Move{dx, dy}},
                        "a move is not the move by its whole deltas");
          }
        } else if constexpr (std::is_same_v<C, Command::Scroll>) {
          const std::int32_t dx = expected_delta(c.dx);
          const std::int32_t dy = expected_delta(c.dy);
          // Scrolls ignore the transport: the same event is expected with and without Bluetooth.
          fuzz::check(dx == 0 && dy == 0
                          ? !event
                          : event && *event == InputEvent{InputEvent::Scroll{dx, dy}},
                      "a scroll is not the scroll by its whole deltas");
        } else if constexpr (std::is_same_v<C, Command::Text>) {
          // A missing event is accepted only for an empty text, and the return keeps the checks
          // below from reading an event that is not there.
          if (!event) {
            fuzz::check(c.s.empty(), "a text with characters gave no event");
            return;
          }
          const auto* text = std::get_if<InputEvent::Text>(&event->value);
          fuzz::check(text != nullptr, "a text gave another event");
          fuzz::check(fuzz::is_utf8(text->s), "a text event is not UTF-8");
          // The limit counts characters, not bytes, so a text within it may take more bytes than
          // kMaxTextCharacters.
          const std::size_t length = fuzz::utf8_length(text->s);
          fuzz::check(length >= 1 && length <= kMaxTextCharacters,
                      "a text event is empty or too long");
          // A prefix is enough because a long text may be cut at the limit; what remains must be
          // unaltered and, by the UTF-8 check above, not end inside a character.
          fuzz::check(c.s.starts_with(text->s), "a text event is not the start of the text");
        } else if constexpr (std::is_same_v<C, Command::Ping> ||
                             std::is_same_v<C, Command::Forget> ||
                             std::is_same_v<C, Command::Apps> || std::is_same_v<C, Command::Open> ||
                             std::is_same_v<C, Command::Url> || std::is_same_v<C, Command::Icon> ||
                             std::is_same_v<C, Command::Volume>) {
          fuzz::check(!event, "a command that is not input gave an input event");
        }
      },
      command.value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Any double, including those no JSON text gives, rounds as documented.
  if (size >= sizeof(double)) {
    double delta;
    // Copied rather than read through a cast pointer, since the input need not be aligned for a
    // double. The same bytes are parsed again below as a command.
    std::memcpy(&delta, data, sizeof delta);
    fuzz::check(whole_delta(delta) == expected_delta(delta), "whole_delta rounds wrongly");
  }
  const auto command = parse_command(std::span(data, size));
  if (!command) {
    return 0;
  }
  // Each command is translated both ways, so one input covers the move and the glide.
  for (const bool over_bluetooth : {false, true}) {
    check_event(*command, to_input_event(*command, over_bluetooth), over_bluetooth);
  }
  return 0;
}
