/*
 * Decodes UTF-8 one scalar at a time and builds the lossy copy and the control-character escaping
 * on that step. Both loops decode the front of the remaining text, append something for it and
 * drop as many bytes as the decoder took. The decoder takes at least one byte even from ill-formed
 * input, so the loops come to an end.
 */
#include "src/utf8_text.h"

#include <cstdio>

namespace tavrinel {

// The text must not be empty, as the first byte is read unchecked. For E2 82 AC the lead gives 2,
// the next byte makes it 0x82 and the last one 0x20AC.
DecodedScalar decode_utf8_scalar(std::string_view text) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(0);
  if (lead < 0x80) {
    return {lead, 1, true};
  }
  std::size_t length = 0;
  char32_t scalar = 0;
  // Bounds for the second byte only; some leads narrow them below, and later bytes may be anything
  // from 0x80 to 0xBF.
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    scalar = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    scalar = lead & 0x0F;
    if (lead == 0xE0) {
      low = 0xA0;  // no overlong forms
    } else if (lead == 0xED) {
      high = 0x9F;  // no surrogates
    }
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    scalar = lead & 0x07;
    if (lead == 0xF0) {
      low = 0x90;
    } else if (lead == 0xF4) {
      high = 0x8F;  // nothing above U+10FFFF
    }
  } else {
    // A stray continuation byte, C0 and C1 (which could only begin overlong forms) or a lead above
    // F4.
    return {kReplacementCharacter, 1, false};
  }
  for (std::size_t i = 1; i < length; ++i) {
    if (i >= text.size()) {
      return {kReplacementCharacter, i, false};
    }
    const unsigned char next = byte(i);
    const unsigned char min = i == 1 ? low : 0x80;
    const unsigned char max = i == 1 ? high : 0xBF;
    if (next < min || next > max) {
      // The offending byte is not counted, so it is decoded afresh as the next lead: E2 82 41
      // gives one U+FFFD of length 2 and then "A".
      return {kReplacementCharacter, i, false};
    }
    scalar = (scalar << 6) | (next & 0x3F);
  }
  return {scalar, length, true};
}

// The caller passes a valid scalar value; surrogates and values above U+10FFFF are not caught
// here.
void append_utf8(std::string& out, char32_t scalar) {
  if (scalar < 0x80) {
    out += static_cast<char>(scalar);
  } else if (scalar < 0x800) {
    out += static_cast<char>(0xC0 | (scalar >> 6));
    out += static_cast<char>(0x80 | (scalar & 0x3F));
  } else if (scalar < 0x10000) {
    out += static_cast<char>(0xE0 | (scalar >> 12));
    out += static_cast<char>(0x80 | ((scalar >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (scalar & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (scalar >> 18));
    out += static_cast<char>(0x80 | ((scalar >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((scalar >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (scalar & 0x3F));
  }
}

void append_utf16(std::u16string& out, char32_t scalar) {
  if (scalar < 0x10000) {
    out += static_cast<char16_t>(scalar);
  } else {
    // The offset has 20 bits, ten for each half: U+1F600 gives 0xF600, so 0xD800 + 0x3D and 0xDC00
    // + 0x200, the pair D83D DE00.
    const char32_t offset = scalar - 0x10000;
    out += static_cast<char16_t>(0xD800 + (offset >> 10));
    out += static_cast<char16_t>(0xDC00 + (offset & 0x3FF));
  }
}

std::string utf8_lossy(std::string_view text) {
  std::string out;
  // Only a first guess: one bad byte becomes three bytes of U+FFFD, so the result can be longer
  // than the text.
  out.reserve(text.size());
  while (!text.empty()) {
    const DecodedScalar next = decode_utf8_scalar(text);
    if (next.valid) {
      out.append(text.substr(0, next.length));
    } else {
      append_utf8(out, kReplacementCharacter);
    }
    text.remove_prefix(next.length);
  }
  return out;
}

std::string escape_control_characters(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    const DecodedScalar next = decode_utf8_scalar(text);
    const char32_t c = next.scalar;
    const bool format = c == 0x200E || c == 0x200F || c == 0x2028 || c == 0x2029 ||
                        (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
    if (!next.valid) {
      append_utf8(out, kReplacementCharacter);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      // These values fit in two hex digits, so ESC becomes "\x1B".
      out += "\\t";
    } else if (c < 0x20 || c == 0x7F) {
      char hex[16];
      std::snprintf(hex, sizeof hex, "\\x%02X", static_cast<unsigned>(c));
      out += hex;
    } else if ((c >= 0x80 && c <= 0x9F) || format) {
      char hex[16];
      std::snprintf(hex, sizeof hex, "\\u%04X", static_cast<unsigned>(c));
      out += hex;
    } else {
      out.append(text.substr(0, next.length));
    }
    text.remove_prefix(next.length);
  }
  return out;
}

bool starts_with_byte_order_mark(std::string_view text) {
  return text.starts_with("\xEF\xBB\xBF");
}

}  // namespace tavrinel
