#pragma once

// What the helper tells about itself at start-up: the computer name and the start-up address.

#include <optional>
#include <string>
#include <vector>

#include "platform/host_name/host_name.h"
#include "platform/net_interfaces/net_interfaces.h"

namespace tavrinel {

inline constexpr std::string_view kFallbackComputerName = "Computer";
inline constexpr std::string_view kNoAddress = "127.0.0.1";

// The pretty name, trimmed of Unicode white space, when not empty; else the host name with every
// trailing ".local" removed (possibly empty); else "Computer". Invalid UTF-8 becomes U+FFFD.
std::string computer_name(platform::HostNameSource& source);

// Unicode white space trimmed at both ends.
std::string trim_unicode_space(std::string_view text);

// Whether an interface is a virtual one (containers, bridges, tunnels, VPNs), which phones on
// the local network cannot reach.
bool is_virtual_interface(std::string_view name);

// The first IPv4 address of an interface that is neither loopback nor virtual, up or not; else
// "127.0.0.1" (also when the list cannot be read).
std::string startup_address(const std::optional<std::vector<platform::InterfaceAddress>>& list);

}  // namespace tavrinel
