#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tavrinel {

using Bytes = std::vector<std::uint8_t>;
using Key32 = std::array<std::uint8_t, 32>;

// Standard alphabet with "=" padding: every byte string the helper sends to a phone.
std::string base64_encode(std::span<const std::uint8_t> bytes);

// Takes only the canonical encoding: a multiple of 4 characters, exactly the padding the encoder
// writes, zero in the unused low bits of the last data character, and nothing outside the
// standard alphabet (no whitespace, no "-" or "_", no "=" before the end). "" gives no bytes.
std::optional<Bytes> base64_decode(std::string_view text);

// URL-safe alphabet ("-" and "_"), no padding: the pairing link's payload and application ids.
std::string base64url_encode_unpadded(std::span<const std::uint8_t> bytes);

// Exactly 32 bytes from canonical base64: "T", "e", "pk" and the stored key of a paired phone.
std::optional<Key32> decode_key32(std::string_view text);

}  // namespace tavrinel
