/*
 * Fixes the exact text of the standard and the unpadded URL-safe encodings, and holds the decoder
 * to one accepted spelling for each byte string. A table of known vectors checks both encoders and
 * the decoder, and a round trip then covers the lengths up to 256. The refusals show that the
 * decoder takes neither the URL-safe alphabet nor missing padding, so unpadded URL-safe output is
 * not meant to be read back with it. The last test applies the same strictness to 32-byte keys.
 */
#include "src/base64.h"

#include <gtest/gtest.h>

#include <numeric>
#include <string>
#include <string_view>

namespace tavrinel {
namespace {

Bytes plain_bytes(std::string_view text) {
  return Bytes(text.begin(), text.end());
}

// The fields are views with their own length, so a vector can hold NUL bytes.
struct Vector {
  std::string_view plain;
  std::string_view standard;
  std::string_view url_unpadded;
};

// RFC 4648 section 10, plus bytes that reach the last two characters of each alphabet.
const Vector kVectors[] = {
    {"", "", ""},
    {"f", "Zg==", "Zg"},
    {"fo", "Zm8=", "Zm8"},
    {"foo", "Zm9v", "Zm9v"},
    {"foob", "Zm9vYg==", "Zm9vYg"},
    {"fooba", "Zm9vYmE=", "Zm9vYmE"},
    {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
    {"\xfb\xff", "+/8=", "-_8"},
    {"\xff\xff\xff", "////", "____"},
    {std::string_view("\0\0\0", 3), "AAAA", "AAAA"},
};

TEST(Base64, EncodesAndDecodesKnownVectors) {
  for (const Vector& v : kVectors) {
    SCOPED_TRACE(v.standard);
    const Bytes plain = plain_bytes(v.plain);
    EXPECT_EQ(base64_encode(plain), v.standard);
    EXPECT_EQ(base64url_encode_unpadded(plain), v.url_unpadded);
    EXPECT_EQ(base64_decode(v.standard), plain);
  }
}

TEST(Base64, RoundTripsEveryLengthAndByteValue) {
  Bytes all(256);
  std::iota(all.begin(), all.end(), 0);
  // Consecutive lengths pass through all three remainders modulo 3, and so through each form of
  // padding. Length 256 holds every byte value.
  for (std::size_t length = 0; length <= all.size(); ++length) {
    const Bytes bytes(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(length));
    EXPECT_EQ(base64_decode(base64_encode(bytes)), bytes) << "length " << length;
  }
}

TEST(Base64, RefusesEveryNonCanonicalText) {
  // In "AB==" two characters carry 12 bits for one byte, so the low four must be zero, but B is 1.
  // The "\xc3\xa9" literal is split from "AA" because a hex escape would otherwise take in the
  // letters.
  const std::string_view refused[] = {
      "A",
      "AA",
      "AAA",  // not a multiple of 4
      "AAA==",
      "Zm9v=",  // padding beyond the multiple of 4
      "AB==",
      "AAB=",  // unused low bits set
      "Zh==",
      "Zm9=",  // same, on real data
      "A===",
      "====",
      "AAAA====",
      "AA=A",
      "Zm8=Zm8=",  // "=" before the end
      "AAAA\n",
      " AAAA",
      "AA AA",
      "AAAA\r\n",
      "AA\tA",
      "-AAA",
      "_AAA",
      "AA-_",  // URL-safe alphabet
      "AA*A",
      "AA.A",
      "\xc3\xa9"
      "AA",
      std::string_view("AA\0A", 4),
  };
  for (const std::string_view text : refused) {
    EXPECT_EQ(base64_decode(text), std::nullopt) << "\"" << text << "\"";
  }
}

TEST(Base64, DecodeKey32TakesExactlyThirtyTwoCanonicalBytes) {
  Bytes key(32);
  std::iota(key.begin(), key.end(), 1);
  const std::string text = base64_encode(key);
  const std::optional<Key32> decoded = decode_key32(text);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_TRUE(std::equal(decoded->begin(), decoded->end(), key.begin()));

  std::string last_bits_set = text;  // "...=" with a set low bit in the last data character
  // The key ends in 1f 20, which encodes as "HyA=". R is 17, binary 010001, so its lowest bit,
  // which belongs to no byte, is set.
  last_bits_set[last_bits_set.size() - 2] = 'R';
  // 31, 32 and 33 bytes all encode to 44 characters and differ only in padding, so the text's
  // length alone cannot tell a key from its neighbours.
  const std::string refused[] = {
      base64_encode(Bytes(31, 7)),
      base64_encode(Bytes(33, 7)),
      "",
      last_bits_set,
      text.substr(0, text.size() - 1),
      text + "\n",
  };
  for (const std::string& bad : refused) {
    EXPECT_EQ(decode_key32(bad), std::nullopt) << "\"" << bad << "\"";
  }
}

}  // namespace
}  // namespace tavrinel
