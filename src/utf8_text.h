#pragma once

// UTF-8 helpers for texts that come from outside (phone names, typed text, files, logs).

#include <cstddef>
#include <string>
#include <string_view>

namespace tavrinel {

inline constexpr char32_t kReplacementCharacter = U'\uFFFD';

// One step of decoding: the scalar value at the front of `text` and how many bytes it took.
// An ill-formed sequence gives U+FFFD for its maximal valid prefix (at least one byte), the
// usual rule for lossy decoding.
struct DecodedScalar {
  char32_t scalar;
  std::size_t length;
  bool valid;
};
DecodedScalar decode_utf8_scalar(std::string_view text);

void append_utf8(std::string& out, char32_t scalar);

// The scalar value as UTF-16 code units (a surrogate pair above U+FFFF).
void append_utf16(std::u16string& out, char32_t scalar);

// The text with every ill-formed sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view text);

// The text with every control character (U+0000–U+001F, U+007F–U+009F), line or paragraph
// separator (U+2028, U+2029) and bidirectional control (U+200E, U+200F, U+202A–U+202E,
// U+2066–U+2069) written as an escape ("\n", "\r",
// "\t", else "\xHH" or "\uHHHH") and every ill-formed sequence as U+FFFD, so that a text from
// outside can stand in an error or a log line without breaking the line or forging another.
// Backslashes stay as they are, so escaping twice changes nothing.
std::string escape_control_characters(std::string_view text);

// Whether the text starts with the UTF-8 byte-order mark (EF BB BF). JSON readers skip one
// silently; the helper's readers refuse it.
bool starts_with_byte_order_mark(std::string_view text);

}  // namespace tavrinel
