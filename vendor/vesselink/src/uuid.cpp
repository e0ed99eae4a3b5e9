/*
 * Converts 128-bit UUIDs between bytes, text and the system's Bluetooth UUID objects. Both
 * directions to and from the system go by way of text: to_string feeds the system's constructor,
 * and the system's own text goes through Uuid::parse. Malformed text gives nullopt from parse but
 * is fatal in the conversions from the system, which also expand the short forms.
 */
#include "vendor/vesselink/src/uuid.h"

#include "src/runtime/panic.h"

namespace vesselink {

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (c >= 'a' && c <= 'f') {
    return c - 'a' + 10;
  }
  if (c >= 'A' && c <= 'F') {
    return c - 'A' + 10;
  }
  return -1;
}

// Only `text` is folded to lower case, so `prefix` must be given in lower case already.
bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) {
    return false;
  }
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
    if (c != prefix[i]) {
      return false;
    }
  }
  return true;
}

std::optional<Uuid> parse_digits(std::string_view text, bool hyphenated) {
  std::array<std::uint8_t, 16> bytes{};
  std::size_t digit = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool dash_place = hyphenated && (i == 8 || i == 13 || i == 18 || i == 23);
    if (dash_place) {
      if (text[i] != '-') {
        return std::nullopt;
      }
      continue;
    }
    const int value = hex_value(text[i]);
    // The cap on digits keeps digit / 2 within the 16 bytes.
    if (value < 0 || digit >= 32) {
      return std::nullopt;
    }
    // The first digit of a pair lands in the low half and the second pushes it up: "a5" gives
    // 0x0a, then 0xa5.
    bytes[digit / 2] = static_cast<std::uint8_t>(bytes[digit / 2] << 4 | value);
    ++digit;
  }
  if (digit != 32) {
    return std::nullopt;
  }
  return Uuid(bytes);
}

}  // namespace

std::optional<Uuid> Uuid::parse(std::string_view text) {
  if (starts_with_ignoring_case(text, "urn:uuid:")) {
    text.remove_prefix(9);
    return text.size() == 36 ? parse_digits(text, true) : std::nullopt;
  }
  if (text.size() == 38 && text.front() == '{' && text.back() == '}') {
    return parse_digits(text.substr(1, 36), true);
  }
  if (text.size() == 36) {
    return parse_digits(text, true);
  }
  if (text.size() == 32) {
    return parse_digits(text, false);
  }
  return std::nullopt;
}

std::string Uuid::to_string() const {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < bytes_.size(); ++i) {
    // Hyphens go before bytes 4, 6, 8 and 10, which puts them at characters 8, 13, 18 and 23,
    // where parse_digits expects them.
    if (i == 4 || i == 6 || i == 8 || i == 10) {
      out.push_back('-');
    }
    out.push_back(kDigits[bytes_[i] >> 4]);
    out.push_back(kDigits[bytes_[i] & 0x0f]);
  }
  return out;
}

std::shared_ptr<const cb::Uuid> uuid_to_cbuuid(const Uuid& uuid) {
  auto made = cb::Uuid::with_string(uuid.to_string());
  if (!made) {
    tavrinel::panic("could not make a Bluetooth UUID of " + uuid.to_string());
  }
  return made;
}

Uuid cbuuid_to_uuid(const cb::Uuid& uuid) {
  return cbuuid_string_to_uuid(uuid.uuid_string());
}

Uuid cbuuid_string_to_uuid(std::string_view text) {
  if (const auto parsed = Uuid::parse(text)) {
    return *parsed;
  }
  // The short forms of UUIDs on the Bluetooth base UUID.
  std::string full;
  // "180F" becomes 0000180F-0000-1000-8000-00805f9b34fb, while eight digits fill the whole first
  // group. Characters that are not hexadecimal are caught by the second parse.
  if (text.size() == 4) {
    full = "0000" + std::string(text) + "-0000-1000-8000-00805f9b34fb";
  } else if (text.size() == 8) {
    full = std::string(text) + "-0000-1000-8000-00805f9b34fb";
  } else {
    full = text;
  }
  if (const auto parsed = Uuid::parse(full)) {
    return *parsed;
  }
  tavrinel::panic("Invalid UUID string: " + std::string(text));
}

}  // namespace vesselink
