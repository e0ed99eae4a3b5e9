#pragma once

// What the fuzz targets share: the checks they make beyond "no crash", an independent judge of
// JSON texts, and a way to cut one input into several parts.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace tavrinel::fuzz {

// Prints what did not hold and aborts, which libFuzzer and the corpus replay both report together
// with the input.
[[noreturn]] void fail(std::string_view what);

inline void check(bool holds, std::string_view what) {
  if (!holds) {
    fail(what);
  }
}

// True for exactly one JSON text by the standard grammar (RFC 8259), written in UTF-8 without a
// byte-order mark: what any standard JSON parser accepts. Written independently of the JSON
// library the readers use, so that a fault shared with it still shows. Escaped lone surrogates
// are taken, as the grammar does.
bool is_json_text(std::string_view text);

// True for well-formed UTF-8 (no overlong forms, no surrogates, nothing beyond U+10FFFF).
bool is_utf8(std::string_view text);

// The number of code points of well-formed UTF-8.
std::size_t utf8_length(std::string_view text);

// Reads one input as a sequence of parts: single bytes, and texts whose length comes first.
// Past the end every part is empty or zero, so any input gives a complete set of parts.
class Parts {
 public:
  Parts(const std::uint8_t* data, std::size_t size) : rest_(data, size) {}

  std::uint8_t byte();
  // A text of at most 255 bytes: one length byte, then as many bytes as there are.
  std::string short_text();
  // Everything not taken yet.
  std::string rest();
  bool empty() const { return rest_.empty(); }

 private:
  std::span<const std::uint8_t> rest_;
};

std::string_view as_text(const std::uint8_t* data, std::size_t size);

}  // namespace tavrinel::fuzz
