/*
 * Converts bytes to base64 text and back. One routine encodes for both alphabets, and its caller
 * picks the alphabet and whether to pad. Decoding knows only the standard alphabet, through a
 * table built at compile time from the encoder's own string, so the two directions agree. Length,
 * padding and characters are checked before any output is built, and the 32-byte key reader relies
 * on those checks.
 */
#include "src/base64.h"

#include <algorithm>

namespace tavrinel {
namespace {

constexpr std::string_view kStandard =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrlSafe =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

constexpr std::uint8_t kInvalid = 0xFF;

constexpr std::array<std::uint8_t, 256> make_decode_table() {
  std::array<std::uint8_t, 256> table{};
  table.fill(kInvalid);
  for (std::size_t i = 0; i < kStandard.size(); ++i) {
    table[static_cast<unsigned char>(kStandard[i])] = static_cast<std::uint8_t>(i);
  }
  return table;
}

constexpr std::array<std::uint8_t, 256> kDecode = make_decode_table();

std::string encode(std::span<const std::uint8_t> bytes, std::string_view alphabet, bool pad) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t group = (std::uint32_t{bytes[i]} << 16) |
                                (std::uint32_t{bytes[i + 1]} << 8) | std::uint32_t{bytes[i + 2]};
    out += alphabet[(group >> 18) & 0x3F];
    out += alphabet[(group >> 12) & 0x3F];
    out += alphabet[(group >> 6) & 0x3F];
    out += alphabet[group & 0x3F];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest == 0) {
    return out;
  }
  // One or two bytes remain, and the absent ones count as zero, as the decoder requires. The
  // single byte 0xFF gives the values 63 and 48, so "/w", then "==" when padded.
  std::uint32_t group = std::uint32_t{bytes[i]} << 16;
  if (rest == 2) {
    group |= std::uint32_t{bytes[i + 1]} << 8;
  }
  out += alphabet[(group >> 18) & 0x3F];
  out += alphabet[(group >> 12) & 0x3F];
  if (rest == 2) {
    out += alphabet[(group >> 6) & 0x3F];
  }
  if (pad) {
    out.append(3 - rest, '=');
  }
  return out;
}

}  // namespace

std::string base64_encode(std::span<const std::uint8_t> bytes) {
  return encode(bytes, kStandard, true);
}

std::string base64url_encode_unpadded(std::span<const std::uint8_t> bytes) {
  return encode(bytes, kUrlSafe, false);
}

std::optional<Bytes> base64_decode(std::string_view text) {
  // This also ensures that padded text has at least two characters before its padding, so
  // data.back() below is defined.
  if (text.size() % 4 != 0) {
    return std::nullopt;
  }
  std::size_t padding = 0;
  if (text.ends_with("==")) {
    padding = 2;
  } else if (text.ends_with('=')) {
    padding = 1;
  }
  const std::string_view data = text.substr(0, text.size() - padding);
  // "=" is not in the table, so a pad sign anywhere before the final padding is refused here.
  if (!std::all_of(data.begin(), data.end(),
                   [](char c) { return kDecode[static_cast<unsigned char>(c)] != kInvalid; })) {
    return std::nullopt;
  }
  if (padding > 0) {
    // The bits of the last data character beyond the encoded bytes must be zero, or two texts
    // would decode to the same bytes.
    const std::uint8_t unused_bits_mask = padding == 2 ? 0x0F : 0x03;
    // "/w==" passes, since 48 & 0x0F is 0; "/x==" would also give 0xFF, but its last value is 49,
    // so it is refused.
    if ((kDecode[static_cast<unsigned char>(data.back())] & unused_bits_mask) != 0) {
      return std::nullopt;
    }
  }

  Bytes out;
  out.reserve(data.size() / 4 * 3 + 2);
  std::uint32_t accumulator = 0;
  int bits = 0;
  for (const char c : data) {
    accumulator = (accumulator << 6) | kDecode[static_cast<unsigned char>(c)];
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>(accumulator >> bits));
      // Keeps just the bits not yet written. Over four characters the count goes 6, 12 to 4, 10 to
      // 2, 8 to 0.
      accumulator &= (1U << bits) - 1;
    }
  }
  return out;
}

std::optional<Key32> decode_key32(std::string_view text) {
  std::optional<Bytes> bytes = base64_decode(text);
  // The size must match before the copy, which would otherwise run past the array or leave part of
  // it unset.
  if (!bytes || bytes->size() != Key32{}.size()) {
    return std::nullopt;
  }
  Key32 key;
  std::copy(bytes->begin(), bytes->end(), key.begin());
  return key;
}

}  // namespace tavrinel
