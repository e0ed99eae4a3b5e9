/*
 * Parses an https address by the URL standard's rules and writes it back in one normalized form.
 * `parse_https_address` cleans the input, then cuts it from left to right into scheme,
 * credentials, host, port, path, query and fragment, and joins the parts again. The host goes
 * through `parse_host`, which takes it as IPv6, IPv4 or a domain name; the other text parts are
 * percent-encoded, each with its own set. A part that is refused ends the whole parse with no
 * result. The only shared state is the IDNA handle, which is made once.
 */
#include "src/web_address.h"

#include <unicode/uidna.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "src/utf8_text.h"

namespace tavrinel {
namespace {

// A port equal to this is left out of the result, so both spellings of an address come out the
// same.
constexpr std::uint16_t kHttpsDefaultPort = 443;

bool is_ascii_alpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_ascii_digit(char c) {
  return c >= '0' && c <= '9';
}
bool is_ascii_hex(char c) {
  return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
char ascii_lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}
// The caller must have checked the digit. It serves decimal and octal digits too, as their values
// are the same.
int hex_value(char c) {
  if (is_ascii_digit(c)) {
    return c - '0';
  }
  return ascii_lower(c) - 'a' + 10;
}

// The percent-encode sets, from the smallest up; each holds the ones before it.
enum class EncodeSet { C0Control, Fragment, SpecialQuery, Path, Userinfo };

// "%" is in none of the sets, so an escape already in the address stays as it is: "%20" does not
// become "%2520".
bool in_set(unsigned char c, EncodeSet set) {
  if (c < 0x20 || c > 0x7E) {
    return true;
  }
  switch (set) {
    case EncodeSet::C0Control:
      return false;
    case EncodeSet::Fragment:
      return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
    // Not a plain superset of Fragment: the backquote is left alone here. The apostrophe is
    // encoded here but not in Path.
    case EncodeSet::SpecialQuery:
      return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>' || c == '\'';
    case EncodeSet::Path:
      return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>' || c == '?' || c == '`' ||
             c == '{' || c == '}';
    case EncodeSet::Userinfo:
      // The range from "[" to "^" takes in the backslash and "]" as well.
      return in_set(c, EncodeSet::Path) || c == '/' || c == ':' || c == ';' || c == '=' ||
             c == '@' || (c >= '[' && c <= '^') || c == '|';
  }
  return true;
}

// Appends the text with every byte of the set written as %XX. The text is valid UTF-8, so
// encoding bytes is encoding the UTF-8 of each code point.
void percent_encode(std::string& out, std::string_view text, EncodeSet set) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (in_set(c, set)) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    } else {
      out += ch;
    }
  }
}

// A "%" without two hex digits after it stays in the text. In a host it is then refused, since "%"
// is a forbidden domain code point.
std::string percent_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && is_ascii_hex(text[i + 1]) &&
        is_ascii_hex(text[i + 2])) {
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// Applied to the finished ASCII name, so a delimiter that appears only through percent-decoding is
// refused too: "a%2Fb" becomes "a/b" and fails.
bool forbidden_domain_code_point(unsigned char c) {
  switch (c) {
    case 0x00:
    case '\t':
    case '\n':
    case '\r':
    case ' ':
    case '#':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|':
    case '%':
    case 0x7F:
      return true;
    default:
      return c < 0x20;
  }
}

// One part of an IPv4 address: decimal, octal with a leading 0, or hexadecimal after 0x.
// Values past 2^32 are held at 2^32 + 1, which every caller refuses.
std::optional<std::uint64_t> ipv4_number(std::string_view part) {
  if (part.empty()) {
    return std::nullopt;
  }
  int radix = 10;
  // "0x7f" is 127 and "010" is 8, while "08" is refused. "0x" with nothing after it passes the
  // digit loop untouched and counts as 0.
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    part.remove_prefix(2);
    radix = 16;
  } else if (part.size() >= 2 && part[0] == '0') {
    part.remove_prefix(1);
    radix = 8;
  }
  std::uint64_t value = 0;
  for (const char c : part) {
    const bool digit = radix == 16 ? is_ascii_hex(c) : (c >= '0' && c < '0' + radix);
    if (!digit) {
      return std::nullopt;
    }
    value = value * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(hex_value(c));
    // Clamped after each digit, so the next multiplication by at most 16 cannot overflow 64 bits,
    // however long the part is. A clamped value is clamped again by each further digit.
    if (value > (std::uint64_t{1} << 32)) {
      value = (std::uint64_t{1} << 32) + 1;
    }
  }
  return value;
}

// Gives at least one part, and an empty one for each dot at an end: "a.b." gives "a", "b" and "".
// The parts are views and live only as long as the text.
std::vector<std::string_view> split_dots(std::string_view text) {
  std::vector<std::string_view> parts;
  for (;;) {
    const std::size_t dot = text.find('.');
    parts.push_back(text.substr(0, dot));
    if (dot == std::string_view::npos) {
      return parts;
    }
    text.remove_prefix(dot + 1);
  }
}

// Tells whether a host must be an IPv4 address. A name such as "foo.0x4" counts as one, and
// `parse_ipv4` then refuses it because of "foo". One trailing dot is ignored.
bool ends_in_a_number(std::string_view host) {
  auto parts = split_dots(host);
  if (parts.back().empty()) {
    if (parts.size() == 1) {
      return false;
    }
    parts.pop_back();
  }
  const std::string_view last = parts.back();
  // Needed beside `ipv4_number`, which refuses "09" as bad octal: a host ending in it must fail as
  // an address, not pass as a name.
  if (!last.empty() &&
      std::all_of(last.begin(), last.end(), [](char c) { return is_ascii_digit(c); })) {
    return true;
  }
  return ipv4_number(last).has_value();
}

std::optional<std::string> parse_ipv4(std::string_view host) {
  auto parts = split_dots(host);
  if (parts.back().empty() && parts.size() > 1) {
    parts.pop_back();
  }
  if (parts.size() > 4) {
    return std::nullopt;
  }
  std::vector<std::uint64_t> numbers;
  for (const auto part : parts) {
    const auto number = ipv4_number(part);
    if (!number) {
      return std::nullopt;
    }
    numbers.push_back(*number);
  }
  // Every number but the last stands for exactly one byte.
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) {
      return std::nullopt;
    }
  }
  // The last number fills all the bytes that remain: with four numbers the limit is 2^8, with two
  // 2^24, with one 2^32.
  const std::uint64_t limit = std::uint64_t{1} << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) {
    return std::nullopt;
  }
  std::uint64_t address = numbers.back();
  // "127.1" starts from 1 and adds 127 << 24, which is written out as 127.0.0.1.
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    address += numbers[i] << (8 * (3 - i));
  }
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) {
    out += std::to_string((address >> shift) & 0xFF);
    if (shift > 0) {
      out += '.';
    }
  }
  return out;
}

// Takes the text between the brackets. `piece` is the next slot to fill, and `compress` is the
// slot right after a "::"; the pieces behind the gap are stored there first and moved to the end
// when all is read.
std::optional<std::array<std::uint16_t, 8>> parse_ipv6(std::string_view input) {
  std::array<std::uint16_t, 8> address{};
  std::size_t piece = 0;
  std::optional<std::size_t> compress;
  std::size_t i = 0;
  // Reading past the end gives a NUL, which matches none of the characters tested for, so looking
  // ahead needs no bounds check.
  const auto at = [&](std::size_t k) -> char { return k < input.size() ? input[k] : '\0'; };
  if (at(i) == ':') {
    if (at(i + 1) != ':') {
      return std::nullopt;
    }
    i += 2;
    // The "::" itself uses up one piece, which stays zero, so it stands for at least one zero
    // piece.
    compress = ++piece;
  }
  while (i < input.size()) {
    if (piece == 8) {
      return std::nullopt;
    }
    if (input[i] == ':') {
      // A second "::" would leave the length of both gaps open.
      if (compress) {
        return std::nullopt;
      }
      ++i;
      compress = ++piece;
      continue;
    }
    unsigned value = 0;
    std::size_t length = 0;
    while (length < 4 && i < input.size() && is_ascii_hex(input[i])) {
      value = value * 16 + static_cast<unsigned>(hex_value(input[i]));
      ++i;
      ++length;
    }
    if (at(i) == '.') {
      if (length == 0) {
        return std::nullopt;
      }
      // The digits were read as hexadecimal before the dot showed that they begin an IPv4 tail, so
      // the position goes back and they are read again as decimal.
      i -= length;
      // The IPv4 tail fills two pieces, so at most six may be in use.
      if (piece > 6) {
        return std::nullopt;
      }
      int numbers_seen = 0;
      while (i < input.size()) {
        std::optional<unsigned> ipv4_piece;
        if (numbers_seen > 0) {
          if (input[i] == '.' && numbers_seen < 4) {
            ++i;
          } else {
            return std::nullopt;
          }
        }
        if (!is_ascii_digit(at(i))) {
          return std::nullopt;
        }
        while (is_ascii_digit(at(i))) {
          const unsigned number = static_cast<unsigned>(input[i] - '0');
          if (!ipv4_piece) {
            // A number may be 0 but may not start with 0: on a further digit after a leading zero,
            // "01" is refused.
            ipv4_piece = number;
          } else if (*ipv4_piece == 0) {
            return std::nullopt;
          } else {
            ipv4_piece = *ipv4_piece * 10 + number;
          }
          if (*ipv4_piece > 255) {
            return std::nullopt;
          }
          ++i;
        }
        // Two decimal numbers share one piece: "1.2" gives 1 and then 1 * 0x100 + 2 = 0x0102. The
        // piece advances after the second and the fourth number.
        address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + *ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) {
          ++piece;
        }
      }
      if (numbers_seen != 4) {
        return std::nullopt;
      }
      break;
    }
    if (at(i) == ':') {
      ++i;
      // A single colon at the end is refused. For "1::" the second colon is still to come, and the
      // next round takes it as the gap.
      if (i >= input.size()) {
        return std::nullopt;
      }
    } else if (i < input.size()) {
      return std::nullopt;
    }
    address[piece] = static_cast<std::uint16_t>(value);
    ++piece;
  }
  if (compress) {
    // Moves the pieces behind the gap to the end, last one first. For "::1", `compress` is 1 and
    // `piece` is 2, so one swap exchanges slots 1 and 7 and gives seven zeros and a 1.
    std::size_t swaps = piece - *compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[*compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return std::nullopt;
  }
  return address;
}

std::string serialize_ipv6(const std::array<std::uint16_t, 8>& address) {
  // The first longest run of two or more zero pieces is written as "::".
  std::optional<std::size_t> compress;
  // Starting at 1 keeps a lone zero piece from being shortened, and the strict comparison below
  // keeps the first of two equal runs.
  std::size_t best = 1;
  for (std::size_t i = 0; i < 8;) {
    std::size_t run = 0;
    while (i + run < 8 && address[i + run] == 0) {
      ++run;
    }
    if (run > best) {
      best = run;
      compress = i;
    }
    i += run == 0 ? 1 : run;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "[";
  bool ignore0 = false;
  for (std::size_t i = 0; i < 8; ++i) {
    if (ignore0 && address[i] == 0) {
      continue;
    }
    ignore0 = false;
    if (compress == i) {
      // After an earlier piece one colon is already written, so a second completes the "::". For
      // 1:0:0:0:0:0:0:1 this gives "1:", ":" and "1", so "[1::1]".
      out += i == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    std::string piece;
    unsigned value = address[i];
    // Runs at least once, so a zero piece outside the gap is written as "0"; leading zeros do not
    // appear.
    do {
      piece.insert(piece.begin(), kHex[value & 0xF]);
      value >>= 4;
    } while (value != 0);
    out += piece;
    if (i != 7) {
      out += ':';
    }
  }
  out += ']';
  return out;
}

bool has_forbidden_domain_code_point(std::string_view domain) {
  return std::any_of(domain.begin(), domain.end(), [](char c) {
    return forbidden_domain_code_point(static_cast<unsigned char>(c));
  });
}

bool is_ace_label(std::string_view label) {
  return label.size() >= 4 && ascii_lower(label[0]) == 'x' && ascii_lower(label[1]) == 'n' &&
         label[2] == '-' && label[3] == '-';
}

// What the URL standard's domain to ASCII runs: UTS #46 ToASCII, nontransitional, with CheckBidi
// and CheckJoiners on and UseSTD3ASCIIRules off. Immutable, so every thread may use it. Null when
// the library cannot make it (its data missing), and then no Unicode name is taken.
const UIDNA* uts46() {
  // The static is initialized once even with several threads calling, and the handle is kept until
  // the process ends. A failure is kept as well and is not tried again.
  static const UIDNA* const idna = [] {
    UErrorCode status = U_ZERO_ERROR;
    UIDNA* made = uidna_openUTS46(
        UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ, &status);
    return U_SUCCESS(status) ? made : nullptr;
  }();
  return idna;
}

// The library always checks hyphens and DNS lengths; the URL standard runs with CheckHyphens and
// VerifyDnsLength off, so these findings do not refuse a name.
constexpr std::uint32_t kAllowedIdnaErrors =
    UIDNA_ERROR_LEADING_HYPHEN | UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4 |
    UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG | UIDNA_ERROR_DOMAIN_NAME_TOO_LONG;

std::optional<std::string> idna_to_ascii(const std::string& domain) {
  const UIDNA* idna = uts46();
  // The library takes lengths as 32-bit signed numbers, so a longer name is refused before the
  // cast.
  if (idna == nullptr || domain.size() > static_cast<std::size_t>(INT32_MAX)) {
    return std::nullopt;
  }
  std::string ascii(domain.size() + 16, '\0');
  for (;;) {
    UErrorCode status = U_ZERO_ERROR;
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    const std::int32_t length = uidna_nameToASCII_UTF8(
        idna, domain.data(), static_cast<std::int32_t>(domain.size()), ascii.data(),
        static_cast<std::int32_t>(ascii.size()), &info, &status);
    // On overflow the library returns the length it needs, and the next round uses exactly that.
    // The second test makes sure the buffer grows, so the loop cannot repeat with the same size.
    if (status == U_BUFFER_OVERFLOW_ERROR && length > static_cast<std::int32_t>(ascii.size())) {
      ascii.resize(static_cast<std::size_t>(length));
      continue;
    }
    if (U_FAILURE(status) || (info.errors & ~kAllowedIdnaErrors) != 0) {
      return std::nullopt;
    }
    ascii.resize(static_cast<std::size_t>(length));
    return ascii;
  }
}

// Domain to ASCII: lower-casing for plain ASCII names without a "xn--" label, UTS #46 processing
// for the others, which also refuses a "xn--" label that is not the Punycode of a valid label.
std::optional<std::string> domain_to_ascii(const std::string& domain) {
  const auto labels = split_dots(domain);
  // Plain names do not go through the library, so they work even when `uts46` gives null.
  const bool plain = std::all_of(domain.begin(), domain.end(),
                                 [](char c) { return static_cast<unsigned char>(c) < 0x80; }) &&
                     std::none_of(labels.begin(), labels.end(), is_ace_label);
  std::optional<std::string> ascii;
  if (plain) {
    ascii = domain;
    for (char& c : *ascii) {
      c = ascii_lower(c);
    }
  } else {
    ascii = idna_to_ascii(domain);
  }
  // Checked after the conversion because the mapping can produce ASCII delimiters from other
  // characters, such as "/" from the fullwidth U+FF0F.
  if (!ascii || has_forbidden_domain_code_point(*ascii)) {
    return std::nullopt;
  }
  return ascii;
}

std::optional<std::string> parse_host(std::string_view input) {
  if (!input.empty() && input.front() == '[') {
    // This also stops a lone "[", whose last character is the same bracket, so the length minus 2
    // below cannot wrap around.
    if (input.back() != ']') {
      return std::nullopt;
    }
    const auto address = parse_ipv6(input.substr(1, input.size() - 2));
    if (!address) {
      return std::nullopt;
    }
    return serialize_ipv6(*address);
  }
  // Percent-decoding comes first, since the bytes of a character such as "%C3%BC" form valid UTF-8
  // only once they are decoded.
  const std::string domain = utf8_lossy(percent_decode(input));
  const auto ascii = domain_to_ascii(domain);
  if (!ascii || ascii->empty()) {
    return std::nullopt;
  }
  if (ends_in_a_number(*ascii)) {
    return parse_ipv4(*ascii);
  }
  return ascii;
}

// "%2e" counts as a dot here. The segments arrive already percent-encoded, but that step leaves
// "%" alone, so the escape is still seen as written.
bool is_single_dot(std::string_view segment) {
  return segment == "." || segment == "%2e" || segment == "%2E";
}

bool is_double_dot(std::string_view segment) {
  // The possible spellings have 2, 4 or 6 characters, so other segments need no lower-case copy.
  if (segment.size() != 2 && segment.size() != 4 && segment.size() != 6) {
    return false;
  }
  std::string lower(segment);
  for (char& c : lower) {
    c = ascii_lower(c);
  }
  return lower == ".." || lower == ".%2e" || lower == "%2e." || lower == "%2e%2e";
}

}  // namespace

std::optional<std::string> parse_https_address(std::string_view raw) {
  // Leading and trailing C0 controls and spaces go; tabs and line breaks go everywhere.
  std::string input;
  {
    // Repaired first, because `percent_encode` expects valid UTF-8 and all later parts are cut
    // from this text.
    const std::string text = utf8_lossy(raw);
    std::string_view view = text;
    // The cast matters where `char` is signed: a byte from 0x80 up would be negative and be
    // trimmed like a space.
    while (!view.empty() && static_cast<unsigned char>(view.front()) <= 0x20) {
      view.remove_prefix(1);
    }
    while (!view.empty() && static_cast<unsigned char>(view.back()) <= 0x20) {
      view.remove_suffix(1);
    }
    for (const char c : view) {
      if (c != '\t' && c != '\n' && c != '\r') {
        input += c;
      }
    }
  }

  // Scheme.
  std::string_view rest = input;
  if (rest.empty() || !is_ascii_alpha(rest.front())) {
    return std::nullopt;
  }
  std::string scheme;
  std::size_t i = 0;
  while (i < rest.size() && (is_ascii_alpha(rest[i]) || is_ascii_digit(rest[i]) || rest[i] == '+' ||
                             rest[i] == '-' || rest[i] == '.')) {
    scheme += ascii_lower(rest[i]);
    ++i;
  }
  // The colon must follow the scheme directly, and any scheme other than https is refused, http
  // included.
  if (i >= rest.size() || rest[i] != ':' || scheme != "https") {
    return std::nullopt;
  }
  rest.remove_prefix(i + 1);

  // A special scheme ignores any number of slashes and backslashes before the authority.
  while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) {
    rest.remove_prefix(1);
  }
  // A backslash ends the authority just as a slash does. When none of these characters is found,
  // `substr` takes everything and `rest` becomes empty.
  const std::size_t authority_end = rest.find_first_of("/\\?#");
  std::string_view authority = rest.substr(0, authority_end);
  rest.remove_prefix(authority.size());

  // Credentials: everything before the last "@"; the first ":" in it ends the user name.
  std::string username;
  std::string password;
  // The last "@" counts: in "a@b@host" the host is "host" and the user name "a@b" is written as
  // "a%40b".
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    const std::string_view userinfo = authority.substr(0, at);
    const std::size_t colon = userinfo.find(':');
    percent_encode(username, userinfo.substr(0, colon), EncodeSet::Userinfo);
    if (colon != std::string_view::npos) {
      percent_encode(password, userinfo.substr(colon + 1), EncodeSet::Userinfo);
    }
    authority.remove_prefix(at + 1);
    if (authority.empty()) {
      return std::nullopt;
    }
  }

  // Host and port: the port begins at the first ":" outside square brackets.
  std::size_t port_start = std::string_view::npos;
  bool in_brackets = false;
  // The colons inside an IPv6 address stand in brackets, so in "[::1]:8443" only the last one
  // starts the port.
  for (std::size_t k = 0; k < authority.size(); ++k) {
    if (authority[k] == '[') {
      in_brackets = true;
    } else if (authority[k] == ']') {
      in_brackets = false;
    } else if (authority[k] == ':' && !in_brackets) {
      port_start = k;
      break;
    }
  }
  const std::string_view host_text = authority.substr(0, port_start);
  if (host_text.empty()) {
    return std::nullopt;
  }
  const auto host = parse_host(host_text);
  if (!host) {
    return std::nullopt;
  }
  std::optional<std::uint32_t> port;
  if (port_start != std::string_view::npos) {
    const std::string_view digits = authority.substr(port_start + 1);
    std::uint32_t value = 0;
    for (const char c : digits) {
      if (!is_ascii_digit(c)) {
        return std::nullopt;
      }
      value = value * 10 + static_cast<std::uint32_t>(c - '0');
      // Tested after each digit, so `value` stays small and cannot overflow on a long row of
      // digits. Leading zeros do no harm: "00443" is 443.
      if (value > 65535) {
        return std::nullopt;
      }
    }
    // A colon with no digits after it counts as no port.
    if (!digits.empty() && value != kHttpsDefaultPort) {
      port = value;
    }
  }

  // Path, query and fragment.
  const std::size_t fragment_start = rest.find('#');
  const std::string_view before_fragment = rest.substr(0, fragment_start);
  const std::size_t query_start = before_fragment.find('?');
  std::string_view path_text = before_fragment.substr(0, query_start);
  std::vector<std::string> path;
  if (!path_text.empty()) {
    path_text.remove_prefix(1);  // the slash or backslash that ended the authority
  }
  // Runs at least once, so an address without a path gets one empty segment and ends in "/".
  // "/a/b/../c" leaves "a" and "c".
  for (;;) {
    const std::size_t end = path_text.find_first_of("/\\");
    const bool last = end == std::string_view::npos;
    std::string segment;
    percent_encode(segment, path_text.substr(0, end), EncodeSet::Path);
    if (is_double_dot(segment)) {
      // A ".." at the root has nothing to remove and is dropped.
      if (!path.empty()) {
        path.pop_back();
      }
      // A dot segment at the end leaves an empty segment behind, which keeps the trailing slash:
      // "/a/b/.." becomes "/a/" and not "/a".
      if (last) {
        path.emplace_back();
      }
    } else if (is_single_dot(segment)) {
      if (last) {
        path.emplace_back();
      }
    } else {
      path.push_back(std::move(segment));
    }
    if (last) {
      break;
    }
    path_text.remove_prefix(end + 1);
  }

  std::string out = "https://";
  if (!username.empty() || !password.empty()) {
    out += username;
    if (!password.empty()) {
      out += ':';
      out += password;
    }
    out += '@';
  }
  out += *host;
  if (port) {
    out += ':';
    out += std::to_string(*port);
  }
  for (const std::string& segment : path) {
    out += '/';
    out += segment;
  }
  // Tests for the "?" and not for text after it, so an empty query keeps its "?"; the fragment
  // below is treated alike.
  if (query_start != std::string_view::npos) {
    out += '?';
    percent_encode(out, before_fragment.substr(query_start + 1), EncodeSet::SpecialQuery);
  }
  if (fragment_start != std::string_view::npos) {
    out += '#';
    percent_encode(out, rest.substr(fragment_start + 1), EncodeSet::Fragment);
  }
  return out;
}

}  // namespace tavrinel
