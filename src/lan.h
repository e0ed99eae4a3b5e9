#pragma once

// The IPv4 address under which phones on the local network reach the helper: a private address
// on a real interface (not a tunnel, virtual machine, container or VPN), preferring the one the
// system routes through; cached for 10 s.

#include <chrono>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include "platform/network/network_probe.h"
#include "src/runtime/clock.h"

namespace tavrinel {

using platform::InterfaceEntry;
using platform::Ipv4Address;

inline constexpr std::chrono::seconds kLanAddressLifetime{10};
// The answer when no address qualifies.
inline constexpr std::string_view kNoLanAddress = "127.0.0.1";

// 10/8, 172.16/12 and 192.168/16; nothing else (not loopback, link-local or shared space).
bool is_private_ipv4(const Ipv4Address& address);

// Whether an interface entry may carry the helper's local address: a private address on an
// interface whose name marks neither a tunnel, VPN, bridge, virtual machine nor container.
bool is_lan_interface(const InterfaceEntry& entry);

// The choice: the route address when it is a candidate, else the first candidate in list order,
// else the route address when it is private, else none.
std::optional<Ipv4Address> choose_lan_address(const std::optional<Ipv4Address>& route,
                                              std::span<const InterfaceEntry> entries);

// Dotted decimal without leading zeros.
std::string ipv4_text(const Ipv4Address& address);

// The cached answer over one network and one clock.
class LanAddressCache {
 public:
  LanAddressCache(platform::NetworkProbe& probe, const rt::Clock& clock);
  LanAddressCache(const LanAddressCache&) = delete;
  LanAddressCache& operator=(const LanAddressCache&) = delete;

  // The chosen address in dotted decimal, or "127.0.0.1". Computes at most once per 10 s; the
  // lock is held across the computation, so concurrent callers wait and take its result.
  std::string lan_ipv4();

 private:
  platform::NetworkProbe& probe_;
  const rt::Clock& clock_;
  std::mutex mutex_;
  std::optional<Ipv4Address> cached_address_;
  std::optional<std::chrono::steady_clock::time_point> computed_at_;
};

// The helper's local address: the process-wide cache over the system's network and clock.
std::string lan_ipv4();

}  // namespace tavrinel
