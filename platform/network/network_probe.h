#pragma once

// What the system tells about the local network: the source address it would pick for a route
// off the machine, and the IPv4 addresses of its interfaces.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tavrinel::platform {

// The four octets of an IPv4 address, first octet first (network order).
using Ipv4Address = std::array<std::uint8_t, 4>;

// One IPv4 entry of the interface address list.
struct InterfaceEntry {
  std::string name;  // the interface name, ill-formed UTF-8 replaced by U+FFFD
  Ipv4Address address{};

  bool operator==(const InterfaceEntry&) const = default;
};

class NetworkProbe {
 public:
  virtual ~NetworkProbe() = default;

  // The local address the system would use for traffic to a documentation address outside the
  // machine (no packet is sent). Nothing when there is no route, a socket call fails, or the
  // address is unspecified.
  virtual std::optional<Ipv4Address> route_address() = 0;

  // Every IPv4 entry that has an address and a name, in the order of the system's list; empty
  // when the list cannot be read. An interface with several addresses gives several entries.
  virtual std::vector<InterfaceEntry> ipv4_interfaces() = 0;
};

// The system's network: a connected datagram socket and getifaddrs. Stateless; any thread.
NetworkProbe& system_network_probe();

}  // namespace tavrinel::platform
