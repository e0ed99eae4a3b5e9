/*
 * Holds the checks and input helpers that fuzz targets call. A failed check ends the process, so
 * code after one may rely on its condition. The JSON judge is a single cursor over the text: each
 * reading method either moves the cursor past what it recognised or returns false, and the first
 * false refuses the whole text. Strings and the UTF-8 functions share one sequence decoder, so
 * they agree on what is well formed. The input cutter holds only a span that shrinks from the
 * front, so the caller's bytes must outlive it.
 */
#include "fuzz/fuzz_support.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace tavrinel::fuzz {

void fail(std::string_view what) {
  // The view need not end in a zero byte, so its length is passed as the precision.
  std::fprintf(stderr, "fuzz check failed: %.*s\n", static_cast<int>(what.size()), what.data());
  // abort() need not flush open streams, so the message is pushed out first.
  std::fflush(stderr);
  std::abort();
}

// The view borrows the caller's bytes. With a size of 0 the pointer is not used, so it may be
// null.
std::string_view as_text(const std::uint8_t* data, std::size_t size) {
  return size == 0 ? std::string_view()
                   : std::string_view(reinterpret_cast<const char*>(data), size);
}

namespace {

// The length of the well-formed UTF-8 sequence at `at`, or 0.
std::size_t utf8_sequence(std::string_view text, std::size_t at) {
  // Plain char may be signed, and a byte such as 0xC3 would then compare as negative, below 0x80.
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(at);
  if (lead < 0x80) {
    return 1;
  }
  std::size_t length = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  // Leads 0xC0 and 0xC1 could only start overlong forms, so they fall through to the refusal with
  // stray continuation bytes and 0xF5 upwards.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) {
      low = 0xA0;  // overlong below
    } else if (lead == 0xED) {
      high = 0x9F;  // surrogates above
    }
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) {
      low = 0x90;  // overlong below
    } else if (lead == 0xF4) {
      high = 0x8F;  // beyond U+10FFFF above
    }
  } else {
    return 0;
  }
  // Must come before the later bytes are read: E2 82 at the end of a text needs three bytes and
  // has two, so it is refused here.
  if (at + length > text.size()) {
    return 0;
  }
  // Only the second byte has a narrowed range. F4 90 would start U+110000, and 0x90 is above the
  // high of 0x8F.
  if (byte(at + 1) < low || byte(at + 1) > high) {
    return 0;
  }
  for (std::size_t i = 2; i < length; ++i) {
    if (byte(at + i) < 0x80 || byte(at + i) > 0xBF) {
      return 0;
    }
  }
  return length;
}

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// A recursive-descent reader of the grammar, with its own stack so that no nesting depth can
// exhaust the real one.
class Grammar {
 public:
  explicit Grammar(std::string_view text) : text_(text) {}

  bool text() {
    skip_space();
    if (!value()) {
      return false;
    }
    skip_space();
    // Anything left after the value refuses the text, so "1 2" stops at the 2 and is not one JSON
    // text.
    return at_ == text_.size();
  }

 private:
  enum class Open { Array, Object };

  // The outer loop reads the start of a value, the inner one what follows a finished value. For
  // {"a":[1]} the name is read and Object pushed, Array pushed, 1 read, then ] and } each pop one
  // entry, and the empty stack ends the value.
  bool value() {
    std::vector<Open> open;
    for (;;) {
      skip_space();
      if (peek('{')) {
        ++at_;
        skip_space();
        // An empty container is already a finished value, so it is never pushed and goes straight
        // to the inner loop.
        if (peek('}')) {
          ++at_;
        } else {
          if (!member_name()) {
            return false;
          }
          open.push_back(Open::Object);
          continue;
        }
      } else if (peek('[')) {
        ++at_;
        skip_space();
        if (peek(']')) {
          ++at_;
        } else {
          open.push_back(Open::Array);
          // From here a value is required, since only the check just above takes a closing bracket
          // in place of a first element.
          continue;
        }
      } else if (!scalar()) {
        return false;
      }
      // A value has ended: close what it ends, or go on to the next element.
      for (;;) {
        if (open.empty()) {
          return true;
        }
        skip_space();
        if (peek(',')) {
          ++at_;
          if (open.back() == Open::Object) {
            skip_space();
            if (!member_name()) {
              return false;
            }
          }
          // Back to the outer loop, which demands a value; "[1,]" therefore fails, as ] starts
          // none.
          break;
        }
        // The closer must match the innermost open container, so "[1}" is refused.
        if (peek(open.back() == Open::Array ? ']' : '}')) {
          ++at_;
          open.pop_back();
          continue;
        }
        return false;
      }
    }
  }

  // A member's name and its colon.
  bool member_name() {
    if (!string()) {
      return false;
    }
    skip_space();
    if (!peek(':')) {
      return false;
    }
    ++at_;
    return true;
  }

  bool scalar() {
    if (peek('"')) {
      return string();
    }
    // Only the prefix is compared. In "truex" the word is taken and the caller then refuses the x.
    for (std::string_view word : {"true", "false", "null"}) {
      if (text_.substr(at_).starts_with(word)) {
        at_ += word.size();
        return true;
      }
    }
    return number();
  }

  bool number() {
    if (peek('-')) {
      ++at_;
    }
    // A leading zero ends the integer part: in "01" the 1 is left over, and no caller accepts it
    // there.
    if (peek('0')) {
      ++at_;
    } else if (at_ < text_.size() && text_[at_] >= '1' && text_[at_] <= '9') {
      digits();
    } else {
      return false;
    }
    if (peek('.')) {
      ++at_;
      if (!digits()) {
        return false;
      }
    }
    if (peek('e') || peek('E')) {
      ++at_;
      if (peek('+') || peek('-')) {
        ++at_;
      }
      if (!digits()) {
        return false;
      }
    }
    return true;
  }

  // False when not a single digit was there, which refuses "1." and "1e+".
  bool digits() {
    const std::size_t start = at_;
    while (at_ < text_.size() && is_digit(text_[at_])) {
      ++at_;
    }
    return at_ > start;
  }

  bool string() {
    if (!peek('"')) {
      return false;
    }
    ++at_;
    while (at_ < text_.size()) {
      const char c = text_[at_];
      if (c == '"') {
        ++at_;
        return true;
      }
      // Without the cast, bytes from 0x80 up could be negative and be refused as control
      // characters.
      if (static_cast<unsigned char>(c) < 0x20) {
        return false;
      }
      if (c == '\\') {
        ++at_;
        if (at_ >= text_.size()) {
          return false;
        }
        const char escaped = text_[at_];
        if (escaped == 'u') {
          // The cursor is on the u, so the last hex digit is at at_ + 4 and must lie inside the
          // text. The step of 5 below passes the u and its four digits.
          if (at_ + 4 >= text_.size()) {
            return false;
          }
          for (std::size_t i = 1; i <= 4; ++i) {
            if (!is_hex(text_[at_ + i])) {
              return false;
            }
          }
          at_ += 5;
        } else if (std::string_view("\"\\/bfnrt").find(escaped) != std::string_view::npos) {
          ++at_;
        } else {
          return false;
        }
        continue;
      }
      const std::size_t length = utf8_sequence(text_, at_);
      if (length == 0) {
        return false;
      }
      at_ += length;
    }
    return false;
  }

  void skip_space() {
    while (at_ < text_.size() &&
           (text_[at_] == ' ' || text_[at_] == '\t' || text_[at_] == '\n' || text_[at_] == '\r')) {
      ++at_;
    }
  }

  bool peek(char c) const { return at_ < text_.size() && text_[at_] == c; }

  std::string_view text_;
  std::size_t at_ = 0;
};

}  // namespace

bool is_utf8(std::string_view text) {
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t length = utf8_sequence(text, at);
    if (length == 0) {
      return false;
    }
    at += length;
  }
  return true;
}

// A byte that starts no well-formed sequence counts as one and is stepped over, so the loop always
// advances: C3 A9 FF gives 2.
std::size_t utf8_length(std::string_view text) {
  std::size_t count = 0;
  for (std::size_t at = 0; at < text.size(); ++count) {
    const std::size_t length = utf8_sequence(text, at);
    at += length == 0 ? 1 : length;
  }
  return count;
}

bool is_json_text(std::string_view text) {
  // The grammar leaves no room for a byte-order mark; text outside strings is ASCII, and strings
  // are checked as UTF-8 as they are read.
  return Grammar(text).text();
}

std::uint8_t Parts::byte() {
  // front() on an empty span is undefined, so an exhausted input yields zero instead.
  if (rest_.empty()) {
    return 0;
  }
  const std::uint8_t value = rest_.front();
  rest_ = rest_.subspan(1);
  return value;
}

std::string Parts::short_text() {
  const std::size_t length = std::min<std::size_t>(byte(), rest_.size());
  std::string text(reinterpret_cast<const char*>(rest_.data()), length);
  rest_ = rest_.subspan(length);
  return text;
}

std::string Parts::rest() {
  std::string text(reinterpret_cast<const char*>(rest_.data()), rest_.size());
  // Leaves nothing behind, so a second call returns an empty text.
  rest_ = {};
  return text;
}

}  // namespace tavrinel::fuzz
