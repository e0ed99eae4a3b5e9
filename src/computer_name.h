#pragma once

// The computer name the helper tells phones at start-up.

#include <string>
#include <string_view>

#include "platform/host_name/host_name.h"
#include "src/discovery.h"  // kFallbackComputerName, the name when none is known

namespace tavrinel {

// The pretty name, trimmed of Unicode white space, when not empty; else the host name with every
// trailing ".local" removed (possibly empty); else "Computer". Invalid UTF-8 becomes U+FFFD.
std::string computer_name(platform::HostNameSource& source);

// Unicode white space trimmed at both ends.
std::string trim_unicode_space(std::string_view text);

}  // namespace tavrinel
