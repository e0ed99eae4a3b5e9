#include "src/lan.h"

#include <algorithm>
#include <array>
#include <string_view>

namespace tavrinel {
namespace {

// Names that begin like this belong to tunnels, VPNs, bridges, virtual machines, containers and
// the Mac's peer-to-peer links; the second half are the Linux names of the same kinds.
constexpr std::array<std::string_view, 25> kExcludedPrefixes = {
    "utun",   "tun",  "tap",     "bridge", "vmnet", "vboxnet", "docker", "veth",  "awdl",
    "llw",    "anpi", "ppp",     "ipsec",  "feth",  "br-",     "virbr",  "lxcbr", "lxdbr",
    "podman", "cni",  "flannel", "kube",   "vnet",  "wg",      "zt"};

// Words that mark such an interface wherever they stand in its name.
constexpr std::array<std::string_view, 12> kExcludedWords = {
    "vethernet", "wsl",      "hyper-v",   "virtualbox", "vmware", "docker",
    "tailscale", "zerotier", "wireguard", "nordlynx",   "vpn",    "loopback"};

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return out;
}

}  // namespace

bool is_private_ipv4(const Ipv4Address& a) {
  return a[0] == 10 || (a[0] == 172 && (a[1] & 0xF0) == 0x10) || (a[0] == 192 && a[1] == 168);
}

bool is_lan_interface(const InterfaceEntry& entry) {
  if (!is_private_ipv4(entry.address)) {
    return false;
  }
  const std::string name = ascii_lower(entry.name);
  const auto starts = [&](std::string_view prefix) { return name.starts_with(prefix); };
  const auto contains = [&](std::string_view word) { return name.find(word) != std::string::npos; };
  return std::none_of(kExcludedPrefixes.begin(), kExcludedPrefixes.end(), starts) &&
         std::none_of(kExcludedWords.begin(), kExcludedWords.end(), contains);
}

std::optional<Ipv4Address> choose_lan_address(const std::optional<Ipv4Address>& route,
                                              std::span<const InterfaceEntry> entries) {
  std::optional<Ipv4Address> first;
  for (const auto& entry : entries) {
    if (!is_lan_interface(entry)) {
      continue;
    }
    if (route && entry.address == *route) {
      return route;
    }
    if (!first) {
      first = entry.address;
    }
  }
  if (first) {
    return first;
  }
  if (route && is_private_ipv4(*route)) {
    return route;
  }
  return std::nullopt;
}

std::string ipv4_text(const Ipv4Address& a) {
  return std::to_string(a[0]) + "." + std::to_string(a[1]) + "." + std::to_string(a[2]) + "." +
         std::to_string(a[3]);
}

LanAddressCache::LanAddressCache(platform::NetworkProbe& probe, const rt::Clock& clock)
    : probe_(probe), clock_(clock) {}

std::string LanAddressCache::lan_ipv4() {
  const auto now = clock_.now();
  std::optional<Ipv4Address> chosen;
  {
    std::lock_guard lock(mutex_);
    // A caller that read the clock before another one refreshed the cache sees `now` before
    // `computed_at_`; the fresh result serves it too.
    const bool fresh =
        computed_at_ && (now < *computed_at_ || std::chrono::duration_cast<std::chrono::seconds>(
                                                    now - *computed_at_) < kLanAddressLifetime);
    if (!fresh) {
      const auto route = probe_.route_address();
      const auto entries = probe_.ipv4_interfaces();
      cached_address_ = choose_lan_address(route, entries);
      computed_at_ = now;
    }
    chosen = cached_address_;
  }
  return chosen ? ipv4_text(*chosen) : std::string(kNoLanAddress);
}

std::string lan_ipv4() {
  static LanAddressCache cache(platform::system_network_probe(), rt::system_clock());
  return cache.lan_ipv4();
}

}  // namespace tavrinel
