#pragma once

// Minisign signatures of update packages, checked with libsodium: the legacy form "Ed" signs the
// package itself, the prehashed form "ED" signs its BLAKE2b-512 digest; both carry a trusted
// comment signed together with the signature, and the key id of the signing key.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "src/result.h"

namespace tavrinel {

inline constexpr std::string_view kSignatureMismatchText = "The signature verification failed";
inline constexpr std::string_view kSignatureOtherKeyText =
    "The signature was created with a different key than the one provided";

struct MinisignPublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

// The key as the updater setting holds it: the base64 text of the two-line text form of a
// minisign public key (an untrusted comment line, then the key line).
Result<MinisignPublicKey> minisign_public_key_from_setting(std::string_view setting);

// Checks `signature_setting` (the base64 text of a whole .minisig file, as the update feed
// carries it) over `message` and gives its trusted comment, which the signature covers. Fails
// with kSignatureOtherKeyText when the key ids differ and with kSignatureMismatchText when the
// signature or the trusted comment's signature does not verify.
Result<std::string> minisign_verify(const MinisignPublicKey& key,
                                    std::string_view signature_setting,
                                    std::span<const std::uint8_t> message);

}  // namespace tavrinel
