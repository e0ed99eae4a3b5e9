#pragma once

// UUIDs of the package, and their conversion to and from the system's Bluetooth UUIDs.

#include <array>
#include <compare>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/corebluetooth/core_bluetooth.h"

namespace vesselink {

namespace cb = tavrinel::platform::cb;

// A 128-bit UUID.
class Uuid {
 public:
  // The nil UUID (all bits zero).
  Uuid() = default;
  explicit Uuid(const std::array<std::uint8_t, 16>& bytes) : bytes_(bytes) {}

  // One of the standard text forms (either case): 8-4-4-4-12 hexadecimal digits, the same in
  // braces or after "urn:uuid:", or 32 digits without hyphens. nullopt for anything else.
  static std::optional<Uuid> parse(std::string_view text);

  // The lower-case hyphenated form of 36 characters.
  std::string to_string() const;
  const std::array<std::uint8_t, 16>& bytes() const { return bytes_; }
  bool is_nil() const { return *this == Uuid(); }

  auto operator<=>(const Uuid&) const = default;

 private:
  std::array<std::uint8_t, 16> bytes_{};
};

// The system's UUID of `uuid`, made from its text. Not being able to make it is fatal.
std::shared_ptr<const cb::Uuid> uuid_to_cbuuid(const Uuid& uuid);

// The UUID of the system's UUID, also from the short 16- and 32-bit forms the system writes for
// UUIDs on the Bluetooth base UUID. A text that no rule parses is fatal.
Uuid cbuuid_to_uuid(const cb::Uuid& uuid);

// The same rules on the system's text of a UUID.
Uuid cbuuid_string_to_uuid(std::string_view text);

}  // namespace vesselink
