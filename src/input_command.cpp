/*
 * Turns an opened phone command into at most one input event by visiting the command's variant.
 * Deltas pass through whole_delta and text through first_characters, so an event carries 32-bit
 * deltas and text of limited length. Key commands resolve the key and its modifiers through
 * parse_key_name, while action commands look up a ready-made combination in the shortcut table.
 * Nothing is remembered between calls.
 */
#include "src/input_command.h"

#include <array>
#include <cmath>
#include <limits>

#include "src/utf8_text.h"

namespace tavrinel {

namespace {

using Kind = InputKey::Kind;

struct KeyName {
  std::string_view name;
  Kind kind;
};

// Names match exactly, case included, and several may share a key, as "meta", "cmd" and "win" do.
// Keep the array size equal to the number of rows: a spare entry would have an empty name and the
// first Kind, so an empty key name would match it and press Alt.
constexpr std::array<KeyName, 25> kKeyNames{{
    {"up", Kind::UpArrow},
    {"down", Kind::DownArrow},
    {"left", Kind::LeftArrow},
    {"right", Kind::RightArrow},
    {"esc", Kind::Escape},
    {"tab", Kind::Tab},
    {"enter", Kind::Return},
    {"space", Kind::Space},
    {"backspace", Kind::Backspace},
    {"ctrl", Kind::Control},
    {"shift", Kind::Shift},
    {"meta", Kind::Meta},
    {"cmd", Kind::Meta},
    {"win", Kind::Meta},
    {"alt", Kind::Alt},
    {"opt", Kind::Alt},
    {"f11", Kind::F11},
    {"next", Kind::MediaNextTrack},
    {"prev", Kind::MediaPrevTrack},
    {"playpause", Kind::MediaPlayPause},
    {"mute", Kind::VolumeMute},
    {"volup", Kind::VolumeUp},
    {"voldown", Kind::VolumeDown},
    {"seekfwd", Kind::RightArrow},
    {"seekback", Kind::LeftArrow},
}};

// Spelled as in kKeyNames. "seekfwd" and "seekback" are left out because they press arrow keys,
// not media keys.
constexpr std::array<std::string_view, 6> kMediaKeyNames{"next",  "prev",    "mute",
                                                         "volup", "voldown", "playpause"};

struct Shortcut {
  std::string_view name;
  std::vector<InputKey> mods;
  InputKey key;
};

// The table holds vectors, so it is built on the first call and then kept. Shortcuts with a
// character key, such as "copy", run on the main thread; "search" and "switch_app" use named keys
// alone and stay on the input thread.
const std::array<Shortcut, 6>& shortcuts() {
  static const std::array<Shortcut, 6> table{{
      {"copy", {InputKey::named(Kind::Meta)}, InputKey::character(U'c')},
      {"undo", {InputKey::named(Kind::Meta)}, InputKey::character(U'z')},
      {"paste", {InputKey::named(Kind::Meta)}, InputKey::character(U'v')},
      {"search", {InputKey::named(Kind::Meta)}, InputKey::named(Kind::Space)},
      {"switch_app", {InputKey::named(Kind::Meta)}, InputKey::named(Kind::Tab)},
      {"fullscreen",
       {InputKey::named(Kind::Control), InputKey::named(Kind::Meta)},
       InputKey::character(U'f')},
  }};
  return table;
}

// The first `limit` scalar values of `text`. Ill-formed sequences (which the phone-link reader
// never lets through) each count as one character and become U+FFFD, so the result is always UTF-8.
std::string first_characters(std::string text, std::size_t limit) {
  // A byte offset, while `count` counts characters: with a limit of 2, "éab" is cut after 3 bytes.
  std::size_t end = 0;
  bool well_formed = true;
  for (std::size_t count = 0; end < text.size() && count < limit; ++count) {
    const DecodedScalar step = decode_utf8_scalar(std::string_view(text).substr(end));
    well_formed = well_formed && step.valid;
    end += step.length;
  }
  // Well-formed text is cut in place. Other text is rebuilt and may grow, since U+FFFD takes three
  // bytes.
  if (well_formed) {
    text.resize(end);
    return text;
  }
  std::string out;
  for (std::string_view rest(text.data(), end); !rest.empty();) {
    const DecodedScalar step = decode_utf8_scalar(rest);
    append_utf8(out, step.scalar);
    rest.remove_prefix(step.length);
  }
  return out;
}

// The event built in place inside the optional: moving a whole `InputEvent` into an optional
// trips a false maybe-uninitialized warning of GCC 12 in optimised sanitizer builds.
template <class E>
std::optional<InputEvent> event_of(E event) {
  return std::optional<InputEvent>(std::in_place, std::move(event));
}

// An unknown key drops the whole command, but an unknown modifier is only skipped: "c" with "cmd"
// and "foo" becomes Meta+c. Modifiers keep the phone's order, which is the order they are pressed
// in.
std::optional<InputEvent> key_event(const Command::Key& command) {
  const std::optional<InputKey> key = parse_key_name(command.k);
  if (!key) {
    return std::nullopt;
  }
  std::vector<InputKey> mods;
  for (const std::string& name : command.mods) {
    if (const std::optional<InputKey> mod = parse_key_name(name)) {
      mods.push_back(*mod);
    }
  }
  // Also reached when modifiers were sent but none was known; the key is then pressed alone.
  if (mods.empty()) {
    return event_of(InputEvent::Key{*key});
  }
  return event_of(InputEvent::Combo{std::move(mods), *key});
}

std::optional<InputEvent> shortcut_event(std::string_view name) {
  for (const Shortcut& shortcut : shortcuts()) {
    if (shortcut.name == name) {
      // The modifiers are copied, so the shared table stays intact for later calls.
      return event_of(InputEvent::Combo{shortcut.mods, shortcut.key});
    }
  }
  return std::nullopt;
}

}  // namespace

std::int32_t whole_delta(double delta) {
  // Tested first because not-a-number fails both range comparisons below and would reach the cast.
  if (std::isnan(delta)) {
    return 0;
  }
  const double rounded = std::round(delta);
  // The range is checked before the cast, since converting an out-of-range double to an integer is
  // undefined. Infinities are clamped here too. Within the range, 2.5 gives 3 and -2.5 gives -3.
  if (rounded >= static_cast<double>(std::numeric_limits<std::int32_t>::max())) {
    return std::numeric_limits<std::int32_t>::max();
  }
  if (rounded <= static_cast<double>(std::numeric_limits<std::int32_t>::min())) {
    return std::numeric_limits<std::int32_t>::min();
  }
  return static_cast<std::int32_t>(rounded);
}

std::optional<InputEvent> to_input_event(Command command, bool over_bluetooth) {
  return std::visit(
      [&](auto& c) -> std::optional<InputEvent> {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, Command::Move>) {
          const std::int32_t dx = whole_delta(c.dx);
          const std::int32_t dy = whole_delta(c.dy);
          // Checked after rounding, so a move of (0.4, -0.3) gives no event, while (0.4, 1) still
          // moves by (0, 1).
          if (dx == 0 && dy == 0) {
            return std::nullopt;
          }
          // The transport affects moves only; scrolls are the same on every session.
          if (over_bluetooth) {
            return event_of(InputEvent::Glide{kBluetoothGlideMs, dx, dy});
          }
          return event_of(InputEvent::Move{dx, dy});
        } else if constexpr (std::is_same_v<C, Command::Scroll>) {
          const std::int32_t dx = whole_delta(c.dx);
          const std::int32_t dy = whole_delta(c.dy);
          if (dx == 0 && dy == 0) {
            return std::nullopt;
          }
          return event_of(InputEvent::Scroll{dx, dy});
        } else if constexpr (std::is_same_v<C, Command::Click>) {
          return event_of(InputEvent::Click{parse_button_name(c.b)});
        } else if constexpr (std::is_same_v<C, Command::Button>) {
          return event_of(InputEvent::Button{c.down, parse_button_name(c.b)});
        } else if constexpr (std::is_same_v<C, Command::Key>) {
          return key_event(c);
        } else if constexpr (std::is_same_v<C, Command::Text>) {
          // The command is this function's own copy, so its text can be moved out.
          std::string text = first_characters(std::move(c.s), kMaxTextCharacters);
          if (text.empty()) {
            return std::nullopt;
          }
          return event_of(InputEvent::Text{std::move(text)});
        } else if constexpr (std::is_same_v<C, Command::Action>) {
          return shortcut_event(c.a);
        } else {
          return std::nullopt;
        }
      },
      command.value);
}

std::optional<InputKey> parse_key_name(std::string_view name) {
  for (const KeyName& entry : kKeyNames) {
    if (entry.name == name) {
      return InputKey::named(entry.kind);
    }
  }
  if (name.empty()) {
    return std::nullopt;
  }
  // Reached only for names outside the table, so "up" is the arrow key and "u" the letter.
  const DecodedScalar step = decode_utf8_scalar(name);
  // The one character must fill the whole name: "ab" gives nothing, while "é" as a single two-byte
  // character is accepted.
  if (!step.valid || step.length != name.size()) {
    return std::nullopt;
  }
  char32_t c = step.scalar;
  // Only ASCII letters are lowered: "A" becomes the key "a" with no Shift added, and "É" stays as
  // it is.
  if (c >= U'A' && c <= U'Z') {
    c = c - U'A' + U'a';
  }
  return InputKey::character(c);
}

MouseButton parse_button_name(std::string_view name) {
  if (name == "right") {
    return MouseButton::Right;
  }
  if (name == "middle") {
    return MouseButton::Middle;
  }
  return MouseButton::Left;
}

bool is_media_key(std::string_view name) {
  for (std::string_view media : kMediaKeyNames) {
    if (media == name) {
      return true;
    }
  }
  return false;
}

}  // namespace tavrinel
