/*
 * Chooses a readable name from what the host reports, repairing invalid UTF-8 before use and
 * falling back step by step.
 */
#include "src/computer_name.h"

#include "src/utf8_text.h"

namespace tavrinel {
namespace {

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

}  // namespace

// Keeps the span from the first to the last scalar that is not a space, so inner spaces survive;
// invalid bytes count as text.
std::string trim_unicode_space(std::string_view text) {
  std::size_t start = 0;
  std::size_t end = 0;
  bool seen = false;
  for (std::size_t i = 0; i < text.size();) {
    const DecodedScalar d = decode_utf8_scalar(text.substr(i));
    // A zero length would stall the loop.
    const std::size_t length = d.length == 0 ? 1 : d.length;
    if (!d.valid || !is_unicode_space(d.scalar)) {
      if (!seen) {
        start = i;
        seen = true;
      }
      end = i + length;
    }
    i += length;
  }
  return seen ? std::string(text.substr(start, end - start)) : std::string();
}

std::string computer_name(platform::HostNameSource& source) {
  if (auto pretty = source.pretty_name()) {
    std::string name = trim_unicode_space(utf8_lossy(*pretty));
    // A name of spaces only falls through to the host name.
    if (!name.empty()) {
      return name;
    }
  }
  auto host = source.host_name();
  if (!host) {
    return std::string(kFallbackComputerName);
  }
  std::string name = utf8_lossy(host->substr(0, host->find('\0')));
  constexpr std::string_view kLocal = ".local";
  // Repeats, so "mac.local.local" becomes "mac".
  while (name.ends_with(kLocal)) {
    name.resize(name.size() - kLocal.size());
  }
  return name;
}

}  // namespace tavrinel
