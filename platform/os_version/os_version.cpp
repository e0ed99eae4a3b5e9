/*
 * Turns dotted version text into three numbers and serves one fixed version through the source
 * interface. The factory asks the lookup once, so a later change of the variable does not alter a
 * source already made. Text that fails to parse leaves the built-in version in place.
 */
#include "platform/os_version/os_version.h"

#include <cstdio>

namespace tavrinel::platform {
namespace {

class FixedOsVersionSource final : public OsVersionSource {
 public:
  explicit FixedOsVersionSource(OsVersion version) : version_(version) {}
  OsVersion version() const override { return version_; }

 private:
  OsVersion version_;
};

}  // namespace

std::optional<OsVersion> parse_os_version(std::string_view text) {
  int parts[3] = {0, 0, 0};
  int count = 0;
  std::size_t position = 0;
  while (true) {
    if (count == 3) {
      return std::nullopt;
    }
    std::size_t digits = 0;
    int value = 0;
    while (position < text.size() && text[position] >= '0' && text[position] <= '9') {
      // At most four digits keep the value within 9999, so the arithmetic below cannot overflow.
      if (++digits > 4) {
        return std::nullopt;
      }
      value = value * 10 + (text[position] - '0');
      ++position;
    }
    // Catches empty text, a doubled dot as in "13..1" and a trailing one as in "13.".
    if (digits == 0) {
      return std::nullopt;
    }
    parts[count++] = value;
    if (position == text.size()) {
      break;
    }
    if (text[position] != '.') {
      return std::nullopt;
    }
    ++position;
  }
  return OsVersion{parts[0], parts[1], parts[2]};
}

std::unique_ptr<OsVersionSource> make_linux_os_version_source(const EnvLookup& env) {
  OsVersion version = kLinuxOsVersion;
  if (std::optional<std::string> setting = env(kOsVersionVariable)) {
    if (std::optional<OsVersion> parsed = parse_os_version(*setting)) {
      version = *parsed;
    } else {
      std::fprintf(stderr, "%s is not a version such as 12 or 13.1: ignored\n", kOsVersionVariable);
    }
  }
  return std::make_unique<FixedOsVersionSource>(version);
}

}  // namespace tavrinel::platform
