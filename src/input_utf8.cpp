/*
 * Decodes UTF-8 one scalar value at a time and appends scalar values as UTF-8 or UTF-16. The
 * decoder takes the length from the lead byte, then checks the finished value. The append
 * functions make no such check, so callers must pass a valid scalar value.
 */
#include "src/input_utf8.h"

namespace tavrinel {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

constexpr bool is_continuation(unsigned char byte) {
  return (byte & 0xC0) == 0x80;
}

}  // namespace

Utf8Step next_utf8_scalar(std::string_view text) {
  // One byte long, so a caller always advances and tries again at the next byte.
  const Utf8Step invalid{kReplacement, 1, false};
  const auto lead = static_cast<unsigned char>(text[0]);
  if (lead < 0x80) {
    return {lead, 1, true};
  }
  std::size_t length = 0;
  char32_t scalar = 0;
  // The least value that needs this length; the bytes C0 80 give 0, below 0x80, and are refused as
  // overlong.
  char32_t smallest = 0;
  if ((lead & 0xE0) == 0xC0) {
    length = 2;
    scalar = lead & 0x1F;
    smallest = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3;
    scalar = lead & 0x0F;
    smallest = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4;
    scalar = lead & 0x07;
    smallest = 0x10000;
  } else {
    return invalid;
  }
  if (text.size() < length) {
    return invalid;
  }
  for (std::size_t i = 1; i < length; ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (!is_continuation(byte)) {
      return invalid;
    }
    // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
    scalar = (scalar << 6) | (byte & 0x3F);
  }
  if (scalar < smallest || scalar > 0x10FFFF || (scalar >= 0xD800 && scalar <= 0xDFFF)) {
    return invalid;
  }
  return {scalar, length, true};
}

void append_utf8_scalar(std::string& out, char32_t scalar) {
  if (scalar < 0x80) {
    out.push_back(static_cast<char>(scalar));
  } else if (scalar < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (scalar >> 6)));
    out.push_back(static_cast<char>(0x80 | (scalar & 0x3F)));
  } else if (scalar < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (scalar >> 12)));
    out.push_back(static_cast<char>(0x80 | ((scalar >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (scalar & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (scalar >> 18)));
    out.push_back(static_cast<char>(0x80 | ((scalar >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((scalar >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (scalar & 0x3F)));
  }
}

void append_utf16_scalar(std::u16string& out, char32_t scalar) {
  if (scalar < 0x10000) {
    out.push_back(static_cast<char16_t>(scalar));
  } else {
    // U+1F600 leaves 0xF600, which splits into the surrogates D83D and DE00.
    const char32_t offset = scalar - 0x10000;
    out.push_back(static_cast<char16_t>(0xD800 + (offset >> 10)));
    out.push_back(static_cast<char16_t>(0xDC00 + (offset & 0x3FF)));
  }
}

}  // namespace tavrinel
