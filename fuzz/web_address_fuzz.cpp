// The reader of the web addresses that phones ask to open. An address it accepts is given to the
// desktop's handler as its serialisation, so that text must be plain printable ASCII, start with
// "https://" and a host, and read back as itself; and a host that holds a NUL byte is refused,
// never cut short there.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_support.h"
#include "src/web_address.h"

using namespace tavrinel;

namespace {

// Whether the host as written holds a NUL byte, raw or as "%00": the text between the slashes
// after the scheme (and after any credentials) and the first "/", "\\", "?" or "#", once the
// controls and spaces at both ends and every tab and line break are gone. No host may hold one.
bool host_holds_nul(std::string_view input) {
  while (!input.empty() && static_cast<unsigned char>(input.front()) <= 0x20) {
    input.remove_prefix(1);
  }
  while (!input.empty() && static_cast<unsigned char>(input.back()) <= 0x20) {
    input.remove_suffix(1);
  }
  std::string text;
  for (const char c : input) {
    if (c != '\t' && c != '\n' && c != '\r') {
      text += c;
    }
  }
  const std::size_t colon = text.find(':');
  if (colon == std::string::npos) {
    return false;
  }
  std::size_t start = colon + 1;
  while (start < text.size() && (text[start] == '/' || text[start] == '\\')) {
    ++start;
  }
  std::string host = text.substr(start, text.find_first_of("/\\?#", start) - start);
  if (const std::size_t at = host.rfind('@'); at != std::string::npos) {
    host.erase(0, at + 1);
  }
  for (char& c : host) {
    c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  }
  return host.find('\0') != std::string::npos || host.find("%00") != std::string::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = fuzz::as_text(data, size);
  const auto address = parse_https_address(input);
  if (!address) {
    return 0;
  }
  fuzz::check(!host_holds_nul(input), "an address whose host holds a NUL byte was accepted");
  fuzz::check(address->starts_with("https://") && address->size() > 8 && (*address)[8] != '/' &&
                  (*address)[8] != '?' && (*address)[8] != '#',
              "an accepted address has no https scheme or no host");
  for (const char c : *address) {
    fuzz::check(c > 0x20 && c < 0x7F, "a serialisation holds a byte that is not printable ASCII");
  }
  fuzz::check(parse_https_address(*address) == address,
              "a serialisation does not read back as itself");
  return 0;
}
