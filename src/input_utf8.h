#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tavrinel {

// One step through UTF-8 text: the scalar value at the front and how many bytes it takes. A
// sequence that is not well-formed UTF-8 (bad lead byte, missing continuation, overlong form,
// surrogate, above U+10FFFF) is one byte of U+FFFD with `valid` false.
struct Utf8Step {
  char32_t scalar = 0;
  std::size_t length = 0;
  bool valid = false;
};

// The first scalar value of `text`, which must not be empty.
Utf8Step next_utf8_scalar(std::string_view text);

void append_utf8_scalar(std::string& out, char32_t scalar);
void append_utf16_scalar(std::u16string& out, char32_t scalar);

}  // namespace tavrinel
