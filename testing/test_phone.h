#pragma once

// A phone's side of the link, for tests and tools that play a phone against the helper. It
// builds the texts a phone sends and reads the texts the helper sends; moving them over a
// WebSocket, a Bluetooth LE link or a session's queues is the caller's business.
//
// Pairing, one step per message:
//   TestPhone phone("Ana's phone");
//   send(phone.pake1(code));             // the code the helper shows
//   phone.read_pake2(receive());         // checks the helper's key-confirmation code
//   send(phone.pake3());                 // the phone's code and its sealed name and key
//   phone.read_waiting(receive());       // the request waits for the user
//   phone.read_paired(receive());        // the user allowed it: device id and helper key
// A session, on the same link or a later one:
//   send(phone.hello());                 // the id from pairing, a fresh ephemeral key
//   phone.read_hello_ack(receive());     // the session keys of this connection
//   phone.open(receive());               // {"t":"welcome",…}, then {"t":"now",…}
//   send(phone.command({{"t", "ping"}}));
//   phone.open(receive());               // {"t":"pong"}
//
// Every reader gives an error (and changes nothing) for a text that is not what it expects; an
// {"t":"error"} text is reported as "error <code>: <msg>".

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "src/base64.h"
#include "src/result.h"
#include "src/secret_bytes.h"
#include "src/secure.h"
#include "testing/phone_side.h"

namespace tavrinel::test {

// What the helper's "paired" box holds.
struct PairedHelper {
  std::string device_id;
  std::string name;
  std::string os;
  Key32 public_key{};
};

class TestPhone {
 public:
  // A phone with a fresh long-term key.
  explicit TestPhone(std::string name = "Test phone");
  // A phone that keeps its long-term key between runs (a tool's saved phone).
  TestPhone(std::string name, Secret32 static_secret);

  const std::string& name() const { return name_; }
  // The long-term public key as the phone sends it (base64).
  std::string public_key_text() const;

  // Pairing.

  // {"T":…,"t":"pake1"} for this code; starts a new exchange.
  std::string pake1(std::string_view code);
  // Reads "pake2" and checks the helper's key-confirmation code.
  Result<void> read_pake2(std::string_view text);
  // {"box":…,"mac":…,"t":"pake3"}: the phone's code and its sealed {"name","pk"}. With
  // `hello_plaintext` the box holds that text instead (for refused contents). Without a
  // finished exchange "mac" and "box" are empty.
  std::string pake3(std::optional<std::string_view> hello_plaintext = std::nullopt);
  // Reads "waiting".
  Result<void> read_waiting(std::string_view text);
  // Reads "paired", opens its box and remembers the device id and the helper's key.
  Result<PairedHelper> read_paired(std::string_view text);

  // The pairing as remembered (set by `read_paired` or `set_paired`).
  const std::optional<std::string>& device_id() const { return device_id_; }
  void set_paired(std::string device_id, const Key32& helper_public);

  // Sessions.

  // {"e":…,"id":…,"t":"hello","v":…} with a fresh ephemeral key; the id defaults to the
  // remembered one. Forgets the keys of an earlier connection.
  std::string hello(std::optional<std::string_view> device_id = std::nullopt,
                    std::uint32_t version = 2);
  // Reads "hello_ack" and agrees the keys of this connection (needs the helper's key).
  Result<void> read_hello_ack(std::string_view text);
  bool has_keys() const { return keys_.has_value(); }

  // {"c":…,"t":"x"}: the command sealed with the next phone-to-helper counter ("c" is empty
  // while the phone has no session keys).
  std::string command(const nlohmann::json& command);
  // The same for any plaintext (for refused or unknown contents).
  std::string command_text(std::string_view plaintext);
  // Opens an "x" from the helper with the next helper-to-phone counter: its inner message.
  Result<nlohmann::json> open(std::string_view text);

  // The counter the next box of each direction uses (0 after "hello_ack").
  std::uint64_t send_counter() const;
  std::uint64_t receive_counter() const;

 private:
  std::string name_;
  IdentityKeyPair static_key_;
  std::string pake_code_;
  std::optional<phone_side::PakeStart> pake_start_;
  std::optional<PakeResult> pake_;
  std::optional<std::string> device_id_;
  std::optional<Key32> helper_public_;
  std::optional<IdentityKeyPair> ephemeral_;
  std::string hello_id_;
  std::optional<SessionKeys> keys_;
};

// Reads one JSON object with a "t" member from the helper; an {"t":"error"} is an error.
Result<nlohmann::json> read_helper_message(std::string_view text, std::string_view expected_tag);

}  // namespace tavrinel::test
