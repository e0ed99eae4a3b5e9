/*
 * Runs a script and returns its output as clean text. The raw output is decoded first and trimmed
 * second, because the trimming reads whole UTF-8 scalars.
 */
#include "src/script_runner.h"

#include "src/utf8_text.h"

namespace tavrinel {
namespace {

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

}  // namespace

std::string_view trim_white_space(std::string_view text) {
  while (!text.empty()) {
    const DecodedScalar first = decode_utf8_scalar(text);
    if (!first.valid || !is_white_space(first.scalar)) {
      break;
    }
    text.remove_prefix(first.length);
  }
  // From the back: find the start of the last scalar (at most 4 bytes back) and test it.
  while (!text.empty()) {
    // For 61 E3 80 80 (an "a", then U+3000) start moves from 3 back to 1, and the three bytes go
    // together.
    std::size_t start = text.size() - 1;
    while (start > 0 && text.size() - start < 4 &&
           (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) {
      --start;
    }
    const DecodedScalar last = decode_utf8_scalar(text.substr(start));
    // A length mismatch means stray continuation bytes follow the scalar: 20 80 decodes as a
    // one-byte space but spans two, so both stay.
    if (!last.valid || last.length != text.size() - start || !is_white_space(last.scalar)) {
      break;
    }
    text.remove_suffix(last.length);
  }
  return text;
}

std::optional<std::string> run_osascript(platform::ScriptRunner& runner, std::string_view script) {
  auto output = runner.run(script);
  if (!output) {
    return std::nullopt;
  }
  const std::string decoded = utf8_lossy(*output);
  // Copied because the view points into `decoded`, which ends here.
  return std::string(trim_white_space(decoded));
}

}  // namespace tavrinel
