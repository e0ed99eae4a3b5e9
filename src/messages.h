#pragma once

#include <concepts>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "src/base64.h"
#include "src/result.h"

namespace tavrinel {

// The unencrypted phone messages, tagged by "t".
struct Plain {
  struct Pake1 {
    std::string T;  // base64 of the phone's PAKE element
    bool operator==(const Pake1&) const = default;
  };
  struct Pake3 {
    std::string mac;  // base64 of the phone's key-confirmation code
    std::string box;  // base64 of the sealed PhoneHello
    bool operator==(const Pake3&) const = default;
  };
  struct Hello {
    std::string id;       // device id given at pairing, compared as is
    std::string e;        // base64 of the phone's fresh X25519 public key
    std::uint32_t v = 2;  // protocol version
    bool operator==(const Hello&) const = default;
  };
  struct X {
    std::string c;  // base64 of a sealed Command
    bool operator==(const X&) const = default;
  };
  std::variant<Pake1, Pake3, Hello, X> value;
  bool operator==(const Plain&) const = default;
};

// The commands inside a box, tagged by "t". The reader takes any text in the text fields; the
// parts that act on a command decide which names and lengths they accept.
struct Command {
  struct Move {
    double dx;
    double dy;
    bool operator==(const Move&) const = default;
  };
  struct Scroll {
    double dx;
    double dy;
    bool operator==(const Scroll&) const = default;
  };
  struct Click {
    std::string b;
    bool operator==(const Click&) const = default;
  };
  struct Button {
    std::string b;
    bool down;
    bool operator==(const Button&) const = default;
  };
  struct Volume {
    std::uint8_t v;
    bool operator==(const Volume&) const = default;
  };
  struct Key {
    std::string k;
    std::vector<std::string> mods;
    bool operator==(const Key&) const = default;
  };
  struct Text {
    std::string s;
    bool operator==(const Text&) const = default;
  };
  struct Action {
    std::string a;
    bool operator==(const Action&) const = default;
  };
  struct Ping {
    bool operator==(const Ping&) const = default;
  };
  struct Forget {
    bool operator==(const Forget&) const = default;
  };
  struct Apps {
    bool operator==(const Apps&) const = default;
  };
  struct Open {
    std::string id;
    bool operator==(const Open&) const = default;
  };
  struct Url {
    std::string u;
    bool operator==(const Url&) const = default;
  };
  struct Icon {
    std::string id;
    bool operator==(const Icon&) const = default;
  };
  std::variant<Move, Scroll, Click, Button, Volume, Key, Text, Action, Ping, Forget, Apps, Open,
               Url, Icon>
      value;
  bool operator==(const Command&) const = default;
};

// The phone's identity, sealed into its pairing box. Counts only after `check_phone_key`.
struct PhoneHello {
  std::string name;  // any length, taken as sent
  std::string pk;    // base64 of the phone's long-term X25519 public key, kept as this text
  bool operator==(const PhoneHello&) const = default;
};

// In the order of the variants above.
enum class PlainTag { Pake1, Pake3, Hello, X };
enum class CommandTag {
  Move,
  Scroll,
  Click,
  Button,
  Volume,
  Key,
  Text,
  Action,
  Ping,
  Forget,
  Apps,
  Open,
  Url,
  Icon
};

Result<PlainTag> plain_tag(std::string_view tag);
Result<CommandTag> command_tag(std::string_view tag);

// Strict readers: one whole JSON text, UTF-8 only, no byte-order mark, nesting at most 127
// deep, only whitespace after the value, the tag anywhere among the members, a repeated tag or
// field refused, and the array form ["tag", fields...] accepted as well. The error messages are
// for nobody: no caller shows, logs or sends them.
Result<Plain> parse_plain(std::string_view text);
Result<Command> parse_command(std::span<const std::uint8_t> plaintext);

// The opened pairing box's plaintext: {"name":…,"pk":…} or ["name","pk"]. Nothing in, or anything
// else, gives nothing.
std::optional<PhoneHello> read_phone_hello(const std::optional<Bytes>& plaintext);

// Keeps the record only when "pk" is canonical base64 of 32 bytes and not a low-order X25519
// point (with such a point every key agreement would give all zeros).
std::optional<PhoneHello> check_phone_key(std::optional<PhoneHello> hello);

// Every error message the helper sends; the session ends after each.
enum class PhoneError {
  BadCode,          // "pake3" with a wrong confirmation code
  Denied,           // the user denied the pairing or did not answer in time
  UnpairedHello,    // "hello" from a phone that is not (or no longer) paired
  UnpairedRemoved,  // "x" from a phone that was removed meanwhile
  UpdateApp,        // "hello" with a protocol version below 2
  Disabled,         // anything while remote control is switched off
};
struct PhoneErrorText {
  std::string_view code;
  std::string_view msg;
};
PhoneErrorText phone_error_text(PhoneError error);

// Why "opened" says "ok": false.
enum class OpenReason { Disabled, Busy, Unknown, BadUrl, Failed };
std::string_view open_reason_word(OpenReason reason);

// The lowest protocol version "hello" may carry, and the "proto" of "welcome".
inline constexpr std::uint32_t kProtocolVersion = 2;

// Writes an outgoing message compactly, members in ascending byte order of their names, strings
// escaped only where JSON requires it (lower-case \u00XX for other control characters). Text from
// outside that is not valid UTF-8 is written with U+FFFD in place of each bad sequence; it never
// throws for that. Every outgoing object goes through here, never through `dump` directly.
std::string write_message(const nlohmann::json& message);
// A text is written already: writing it again would make it one JSON string.
template <class Text>
  requires std::convertible_to<const Text&, std::string_view>
std::string write_message(const Text& text) = delete;

// One application of the "apps" reply, as the phone sees it.
struct AppItem {
  std::string_view id;
  std::string_view name;
};

// The builders of every outgoing shape, so no sender spells a member name itself.
namespace outgoing {

// Plain messages.
nlohmann::json pake2(std::span<const std::uint8_t> S, std::span<const std::uint8_t> mac);
nlohmann::json waiting();
nlohmann::json paired(std::span<const std::uint8_t> box);
nlohmann::json hello_ack(std::span<const std::uint8_t> e);
nlohmann::json error(PhoneError which);
// The envelope of a boxed message, written: the sealed bytes (ciphertext and tag).
std::string envelope_x(std::span<const std::uint8_t> box);

// What the helper seals into the "paired" box: the new device id, the computer name and the
// helper's identity public key.
nlohmann::json pairing_result(std::string_view id, std::string_view name,
                              std::span<const std::uint8_t> pk);

// Boxed messages.
nlohmann::json welcome(std::string_view name, std::string_view version);
// Written: it is the same text every time.
std::string_view pong();
// Every absent value is written as null.
nlohmann::json now(const std::optional<std::string>& title,
                   const std::optional<std::string>& artist, const std::optional<std::string>& app,
                   std::optional<bool> playing, std::optional<std::uint8_t> volume,
                   std::optional<bool> muted);
// With opening switched off the list is always written empty.
nlohmann::json apps(std::span<const AppItem> list, bool enabled);
// `png` is the icon's base64 PNG text as the icon job gives it, or nothing (written as null).
nlohmann::json icon(std::string_view id, const std::optional<std::string>& png);
// "ok" is true exactly when there is no reason.
nlohmann::json opened(std::optional<OpenReason> why);
nlohmann::json removed();

}  // namespace outgoing

}  // namespace tavrinel
