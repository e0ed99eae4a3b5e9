// Minisign keys and signatures, as the updater setting and the update feed carry them: the
// signature text comes from the network. Whatever the texts, a signature never verifies over
// other bytes or under another trusted comment, and a signature made by the key verifies and
// gives back the comment it was made with.
//
// Input: a byte of flags, a trusted comment, a key setting, the message, then a signature setting.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "src/base64.h"
#include "src/minisign.h"
#include "tests/updates/minisign_signer.h"

using namespace tavrinel;

namespace {

const test::MinisignSigner& signer() {
  static const test::MinisignSigner value(std::array<std::uint8_t, crypto_sign_SEEDBYTES>{7});
  return value;
}

const MinisignPublicKey& key() {
  static const MinisignPublicKey value = [] {
    auto parsed = minisign_public_key_from_setting(signer().setting());
    fuzz::check(parsed.ok(), "the signer's own key does not read");
    return *parsed;
  }();
  return value;
}

// The signature setting with its trusted comment replaced.
std::string with_comment(const std::string& setting, const std::string& comment) {
  const auto bytes = base64_decode(setting);
  std::string text(bytes->begin(), bytes->end());
  const std::string prefix = "\ntrusted comment: ";
  const auto start = text.find(prefix) + prefix.size();
  const auto end = text.find('\n', start);
  text.replace(start, end - start, comment);
  return base64_encode(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

std::vector<std::uint8_t> bytes_of(const std::string& text) {
  return {text.begin(), text.end()};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Parts parts(data, size);
  const std::uint8_t flags = parts.byte();
  std::string comment = parts.short_text();
  const std::string key_setting = parts.short_text();
  const auto message = bytes_of(parts.short_text());
  const std::string signature_setting = parts.rest();
  auto other_message = message;
  if (other_message.empty()) {
    other_message.push_back(flags);
  } else {
    other_message[flags % other_message.size()] ^= static_cast<std::uint8_t>(1 + (flags >> 1));
  }
  // A trusted comment is one line.
  if (comment.find_first_of("\r\n") != std::string::npos) {
    comment = "tavrinel-helper 1.0.0 linux-x86_64";
  }

  // A signature made by the key, in either form: it verifies and gives back its comment, and
  // verifies over no other bytes and under no other comment.
  const bool prehashed = (flags & 1) != 0;
  const auto signature = signer().sign(message, prehashed, comment);
  const auto verified = minisign_verify(key(), signature, message);
  fuzz::check(verified.ok(), "a signature made by the key does not verify");
  fuzz::check(*verified == comment, "the verified trusted comment is not the one signed");
  fuzz::check(!minisign_verify(key(), signature, other_message).ok(),
              "a signature verified over other bytes");
  auto longer = message;
  longer.push_back(flags);
  fuzz::check(!minisign_verify(key(), signature, longer).ok(),
              "a signature verified over longer bytes");
  for (const auto& other : {comment + "x", "x" + comment, comment.substr(0, comment.size() / 2)}) {
    if (other != comment) {
      fuzz::check(!minisign_verify(key(), with_comment(signature, other), message).ok(),
                  "a signature verified under another trusted comment");
    }
  }

  // Under any key text that reads, that signature verifies only when it is the signing key.
  if (const auto other_key = minisign_public_key_from_setting(key_setting); other_key) {
    if (minisign_verify(*other_key, signature, message).ok()) {
      fuzz::check(other_key->key == key().key && other_key->key_id == key().key_id,
                  "a signature verified under another key");
    }
  }

  // Any signature text that verifies over the message verifies over nothing else.
  if (const auto any = minisign_verify(key(), signature_setting, message); any) {
    fuzz::check(!minisign_verify(key(), signature_setting, other_message).ok(),
                "a signature verified over other bytes");
  }
  return 0;
}
