/*
 * Reads a minisign public key and checks a signature over a message with libsodium. Key and
 * signature texts both go through an outer base64 step and a split into lines, and then the lines
 * that hold binary data are decoded a second time into fixed layouts. A signature has to pass the
 * key id comparison, the check over the message and the check over the trusted comment, in that
 * order. The comment is handed out only after all of them succeed.
 */
#include "src/minisign.h"

#include <sodium.h>

#include <algorithm>
#include <optional>
#include <vector>

#include "src/base64.h"

namespace tavrinel {
namespace {

constexpr std::string_view kUntrustedPrefix = "untrusted comment: ";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";
// 42 bytes for a key line and 74 for a signature line: two algorithm letters, the key id, then the
// key or signature itself. The offsets 2 and 10 used below follow from this layout.
constexpr std::size_t kKeyLineBytes = 2 + 8 + 32;
constexpr std::size_t kSignatureLineBytes = 2 + 8 + 64;

constexpr std::string_view kBadKeyText = "The updater's public key is not a minisign public key";
constexpr std::string_view kBadSignatureText = "The update signature is not a minisign signature";

std::string_view trim(std::string_view text) {
  constexpr std::string_view space = " \t\r\n";
  const auto first = text.find_first_not_of(space);
  if (first == std::string_view::npos) {
    return {};
  }
  return text.substr(first, text.find_last_not_of(space) - first + 1);
}

// The lines of a minisign file; a carriage return before a line break belongs to the break.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  // A final line break adds no empty line: "a\r\nb\n" gives "a" and "b". The views point into the
  // caller's text, which must outlive them.
  while (!text.empty()) {
    const auto end = text.find('\n');
    auto line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') {
      line.remove_suffix(1);
    }
    lines.push_back(line);
    if (end == std::string_view::npos) {
      break;
    }
    text.remove_prefix(end + 1);
  }
  return lines;
}

std::optional<std::string> decode_text(std::string_view base64) {
  const auto bytes = base64_decode(trim(base64));
  if (!bytes) {
    return std::nullopt;
  }
  return std::string(bytes->begin(), bytes->end());
}

bool sodium_ready() {
  // sodium_init returns 1 when the library is already set up, so only a negative result is a
  // failure. The static runs it once, even with several threads, and a failure is remembered for
  // the whole process.
  static const bool ready = sodium_init() >= 0;
  return ready;
}

}  // namespace

Result<MinisignPublicKey> minisign_public_key_from_setting(std::string_view setting) {
  const auto text = decode_text(setting);
  if (!text) {
    return make_error(std::string(kBadKeyText));
  }
  const auto lines = split_lines(*text);
  if (lines.size() < 2 || !lines[0].starts_with(kUntrustedPrefix)) {
    return make_error(std::string(kBadKeyText));
  }
  const auto bytes = base64_decode(lines[1]);
  // The size is tested before the letters are read. A public key line carries "Ed" for prehashed
  // signatures too.
  if (!bytes || bytes->size() != kKeyLineBytes || (*bytes)[0] != 'E' || (*bytes)[1] != 'd') {
    return make_error(std::string(kBadKeyText));
  }
  MinisignPublicKey key;
  std::copy_n(bytes->begin() + 2, 8, key.key_id.begin());
  std::copy_n(bytes->begin() + 10, 32, key.key.begin());
  return key;
}

Result<std::string> minisign_verify(const MinisignPublicKey& key,
                                    std::string_view signature_setting,
                                    std::span<const std::uint8_t> message) {
  if (!sodium_ready()) {
    return make_error("libsodium could not be initialised");
  }
  const auto text = decode_text(signature_setting);
  if (!text) {
    return make_error(std::string(kBadSignatureText));
  }
  const auto lines = split_lines(*text);
  if (lines.size() < 4 || !lines[0].starts_with(kUntrustedPrefix) ||
      !lines[2].starts_with(kTrustedPrefix)) {
    return make_error(std::string(kBadSignatureText));
  }
  const auto signature_line = base64_decode(lines[1]);
  const auto global_signature = base64_decode(lines[3]);
  if (!signature_line || signature_line->size() != kSignatureLineBytes || !global_signature ||
      global_signature->size() != crypto_sign_BYTES) {
    return make_error(std::string(kBadSignatureText));
  }
  const auto& line = *signature_line;
  const bool prehashed = line[0] == 'E' && line[1] == 'D';
  const bool legacy = line[0] == 'E' && line[1] == 'd';
  if (!prehashed && !legacy) {
    return make_error(std::string(kBadSignatureText));
  }
  // The key id only tells which key was meant, which allows a more precise error; a match proves
  // nothing until the signature below verifies.
  if (!std::equal(key.key_id.begin(), key.key_id.end(), line.begin() + 2)) {
    return make_error(std::string(kSignatureOtherKeyText));
  }
  const std::uint8_t* signature = line.data() + 10;

  bool valid = false;
  if (prehashed) {
    // The prehashed form signs the full 64-byte unkeyed BLAKE2b digest; another length or a key
    // would make every such signature fail.
    std::array<std::uint8_t, crypto_generichash_BYTES_MAX> digest{};
    crypto_generichash(digest.data(), digest.size(), message.data(), message.size(), nullptr, 0);
    valid =
        crypto_sign_verify_detached(signature, digest.data(), digest.size(), key.key.data()) == 0;
  } else {
    valid =
        crypto_sign_verify_detached(signature, message.data(), message.size(), key.key.data()) == 0;
  }
  if (!valid) {
    return make_error(std::string(kSignatureMismatchText));
  }

  // The trusted comment is signed together with the signature it follows.
  const auto comment = lines[2].substr(kTrustedPrefix.size());
  // The signed data is the 64 raw signature bytes followed by the comment without its prefix or
  // line break, so a 10-byte comment gives 74 bytes.
  std::vector<std::uint8_t> signed_comment(signature, signature + crypto_sign_BYTES);
  signed_comment.insert(signed_comment.end(), comment.begin(), comment.end());
  if (crypto_sign_verify_detached(global_signature->data(), signed_comment.data(),
                                  signed_comment.size(), key.key.data()) != 0) {
    return make_error(std::string(kSignatureMismatchText));
  }
  return std::string(comment);
}

}  // namespace tavrinel
