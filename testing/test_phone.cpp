/*
 * Acts as a phone at the level of message texts: some methods write what the phone sends, and the
 * read methods check the helper's answers and store what later steps need. Pairing runs pake1,
 * read_pake2, pake3, read_waiting, read_paired; a session then runs hello and read_hello_ack,
 * after which command and open use its keys. Starting either exchange again discards the result of
 * its previous run. Called too early, pake3 and the command methods still write a message, with
 * empty fields, while the readers that need earlier state return an error.
 */
#include "testing/test_phone.h"

#include <utility>

#include "src/messages.h"

namespace tavrinel::test {

namespace {

Result<std::string> string_member(const nlohmann::json& message, const char* member) {
  const auto it = message.find(member);
  if (it == message.end() || !it->is_string()) {
    return make_error(std::string("no text \"") + member + "\" in " + message.dump());
  }
  return it->get<std::string>();
}

Result<Bytes> bytes_member(const nlohmann::json& message, const char* member) {
  auto text = string_member(message, member);
  if (!text) {
    return text.error();
  }
  auto bytes = base64_decode(*text);
  if (!bytes) {
    return make_error(std::string("\"") + member + "\" is not canonical base64");
  }
  return std::move(*bytes);
}

Result<Key32> key_member(const nlohmann::json& message, const char* member) {
  auto text = string_member(message, member);
  if (!text) {
    return text.error();
  }
  auto key = decode_key32(*text);
  if (!key) {
    return make_error(std::string("\"") + member + "\" is not a 32-byte key");
  }
  return *key;
}

}  // namespace

Result<nlohmann::json> read_helper_message(std::string_view text, std::string_view expected_tag) {
  // With exceptions turned off, malformed text comes back as a discarded value, which the next
  // line turns into an error.
  auto message = nlohmann::json::parse(text, nullptr, false);
  if (message.is_discarded() || !message.is_object()) {
    return make_error("not a JSON object: " + std::string(text));
  }
  auto tag = string_member(message, "t");
  if (!tag) {
    return tag.error();
  }
  // An unexpected error message is reported by its own content rather than as a wrong tag. With
  // "pake2" expected, a message with code "busy" and msg "later" gives "error busy: later". A test
  // that expects "error" gets the message itself.
  if (*tag == "error" && expected_tag != "error") {
    return make_error("error " + message.value("code", std::string{}) + ": " +
                      message.value("msg", std::string{}));
  }
  if (*tag != expected_tag) {
    return make_error("expected \"" + std::string(expected_tag) + "\", got " + std::string(text));
  }
  return message;
}

TestPhone::TestPhone(std::string name)
    : name_(std::move(name)), static_key_(phone_side::x25519_key_pair()) {}

TestPhone::TestPhone(std::string name, Secret32 static_secret)
    : name_(std::move(name)), static_key_(identity_key_pair(std::move(static_secret))) {}

std::string TestPhone::public_key_text() const {
  return base64_encode(static_key_.public_key);
}

std::string TestPhone::pake1(std::string_view code) {
  // Copied because read_pake2 needs the same code later, when the caller's view may no longer be
  // valid.
  pake_code_ = std::string(code);
  pake_start_ = phone_side::pake_start(code);
  // A result left from an earlier exchange would let pake3 answer with the old pairing key.
  pake_.reset();
  return write_message({{"t", "pake1"}, {"T", base64_encode(pake_start_->T)}});
}

Result<void> TestPhone::read_pake2(std::string_view text) {
  auto message = read_helper_message(text, "pake2");
  if (!message) {
    return message.error();
  }
  if (!pake_start_) {
    return make_error("no pairing exchange was started");
  }
  auto S = key_member(*message, "S");
  auto mac = bytes_member(*message, "mac");
  if (!S) {
    return S.error();
  }
  if (!mac) {
    return mac.error();
  }
  auto pake = phone_side::pake_finish(pake_code_, *pake_start_, *S);
  if (!pake) {
    return make_error("the helper's element does not decode");
  }
  if (!phone_side::verify_helper_mac(*pake, *mac)) {
    return make_error("the helper's key-confirmation code is wrong");
  }
  // Stored only after the mac has matched. With a wrong code pake_ stays empty, so a following
  // pake3 sends an empty mac and box.
  pake_ = std::move(pake);
  return {};
}

std::string TestPhone::pake3(std::optional<std::string_view> hello_plaintext) {
  if (!pake_) {
    return write_message({{"t", "pake3"}, {"mac", ""}, {"box", ""}});
  }
  const std::string own_hello =
      write_message({{"name", name_}, {"pk", base64_encode(static_key_.public_key)}});
  // A given plaintext replaces the whole inner text, so a test can seal content that is not a
  // proper hello. own_hello is a named variable because the view taken from it must last through
  // the call.
  const Bytes box = phone_side::seal_pake3_box(*pake_, hello_plaintext.value_or(own_hello));
  return write_message({{"t", "pake3"},
                        {"mac", base64_encode(phone_side::phone_mac(*pake_))},
                        {"box", base64_encode(box)}});
}

Result<void> TestPhone::read_waiting(std::string_view text) {
  auto message = read_helper_message(text, "waiting");
  if (!message) {
    return message.error();
  }
  return {};
}

Result<PairedHelper> TestPhone::read_paired(std::string_view text) {
  auto message = read_helper_message(text, "paired");
  if (!message) {
    return message.error();
  }
  if (!pake_) {
    return make_error("no pairing exchange to open the box with");
  }
  auto box = bytes_member(*message, "box");
  if (!box) {
    return box.error();
  }
  auto plaintext = phone_side::open_paired_box(*pake_, *box);
  if (!plaintext) {
    return make_error("the paired box does not open");
  }
  auto inner = nlohmann::json::parse(plaintext->begin(), plaintext->end(), nullptr, false);
  if (inner.is_discarded() || !inner.is_object()) {
    return make_error("the paired box holds no JSON object");
  }
  auto id = string_member(inner, "id");
  auto name = string_member(inner, "name");
  auto os = string_member(inner, "os");
  auto pk = key_member(inner, "pk");
  // Checked before anything is stored, so an incomplete box leaves an earlier pairing as it was.
  if (!id || !name || !os || !pk) {
    return make_error("the paired box lacks a member: " + inner.dump());
  }
  // Has to come before the return, which moves *id away; here the id is copied.
  set_paired(*id, *pk);
  return PairedHelper{std::move(*id), std::move(*name), std::move(*os), *pk};
}

// Can also be called in place of a pairing, to give the phone an identity the helper already
// knows.
void TestPhone::set_paired(std::string device_id, const Key32& helper_public) {
  device_id_ = std::move(device_id);
  helper_public_ = helper_public;
}

std::string TestPhone::hello(std::optional<std::string_view> device_id, std::uint32_t version) {
  // The id passed in wins over the paired one, and without either it is empty. It is kept because
  // read_hello_ack must hash the id that was sent: a phone paired as "a1" that calls hello with
  // "zz" sends "zz" and derives its keys with "zz".
  hello_id_ = std::string(device_id.value_or(device_id_.value_or("")));
  ephemeral_ = phone_side::x25519_key_pair();
  // Until the new hello_ack is read, commands come out as empty envelopes instead of being sealed
  // with the previous session's keys.
  keys_.reset();
  return write_message({{"t", "hello"},
                        {"id", hello_id_},
                        {"e", base64_encode(ephemeral_->public_key)},
                        {"v", version}});
}

Result<void> TestPhone::read_hello_ack(std::string_view text) {
  auto message = read_helper_message(text, "hello_ack");
  if (!message) {
    return message.error();
  }
  // The helper's key comes from read_paired or set_paired, so a phone that has done neither can
  // send a hello but cannot finish the handshake.
  if (!ephemeral_ || !helper_public_) {
    return make_error("no hello was sent, or the helper's key is not known");
  }
  auto helper_ephemeral = key_member(*message, "e");
  if (!helper_ephemeral) {
    return helper_ephemeral.error();
  }
  auto keys = phone_side::derive_session_keys(hello_id_, static_key_.secret, ephemeral_->secret,
                                              *helper_public_, *helper_ephemeral);
  if (!keys) {
    return make_error("the key agreement gave an all-zero result");
  }
  // Replacing the whole record also starts both counters again at 0.
  keys_ = std::move(keys);
  return {};
}

std::string TestPhone::command(const nlohmann::json& command) {
  return command_text(write_message(command));
}

// Takes the text as it is, so a test can seal something that is not JSON; command is the variant
// that serialises first.
std::string TestPhone::command_text(std::string_view plaintext) {
  if (!keys_) {
    return write_message({{"t", "x"}, {"c", ""}});
  }
  // Sealing uses up a send counter, so texts must reach the session in the order they were written
  // here.
  return outgoing::envelope_x(seal_box_next(*keys_, plaintext));
}

Result<nlohmann::json> TestPhone::open(std::string_view text) {
  auto message = read_helper_message(text, "x");
  if (!message) {
    return message.error();
  }
  if (!keys_) {
    return make_error("no session keys to open the box with");
  }
  auto box = bytes_member(*message, "c");
  if (!box) {
    return box.error();
  }
  // Boxes have to be opened in the order they arrive, with none left out: if the third is skipped,
  // the fourth does not match the counter expected next.
  auto plaintext = open_box_next(std::move(*box), *keys_);
  if (!plaintext) {
    return make_error("the box does not open with the next counter");
  }
  auto inner = nlohmann::json::parse(plaintext->begin(), plaintext->end(), nullptr, false);
  if (inner.is_discarded() || !inner.is_object()) {
    return make_error("the box holds no JSON object");
  }
  return inner;
}

std::uint64_t TestPhone::send_counter() const {
  // Zero means either no keys or keys that have not sealed anything yet.
  return keys_ ? keys_->send_counter : 0;
}

std::uint64_t TestPhone::receive_counter() const {
  return keys_ ? keys_->receive_counter : 0;
}

}  // namespace tavrinel::test
