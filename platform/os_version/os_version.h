#pragma once

// The version of the operating system as the helper's rules know it (the Mac's numbering: the
// popover needs 13, the capsule button shape 14, the glass materials 26). Linux has no such
// number: it reports 14.0.0, a system with the popover and without glass (Linux draws no blur),
// unless the variable TAVRINEL_OS_VERSION names another, such as 12 for the fallback window.

#include "platform/paths/paths.h"

#include <compare>
#include <memory>
#include <optional>
#include <string_view>

namespace tavrinel::platform {

struct OsVersion {
  int major = 0;
  int minor = 0;
  int patch = 0;
  auto operator<=>(const OsVersion&) const = default;
};

inline constexpr const char* kOsVersionVariable = "TAVRINEL_OS_VERSION";
inline constexpr OsVersion kLinuxOsVersion{14, 0, 0};

class OsVersionSource {
 public:
  virtual ~OsVersionSource() = default;
  virtual OsVersion version() const = 0;
};

// "major", "major.minor" or "major.minor.patch", each part 1 to 4 decimal digits; nullopt for
// anything else.
std::optional<OsVersion> parse_os_version(std::string_view text);

// The Linux answer: TAVRINEL_OS_VERSION when it holds a version, else 14.0.0. A value that is not
// a version is ignored, with one line on standard error.
std::unique_ptr<OsVersionSource> make_linux_os_version_source(const EnvLookup& env = process_env);

}  // namespace tavrinel::platform
