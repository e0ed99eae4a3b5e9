/*
 * Walks the getifaddrs list once and copies each entry into strings of its own, so the result
 * stays valid after the list is freed. Entries of other families are kept with an empty ipv4, so
 * one interface can appear several times.
 */
#include "platform/net_interfaces/net_interfaces.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

namespace tavrinel::platform {

std::optional<std::vector<InterfaceAddress>> list_interface_addresses() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) {
    return std::nullopt;
  }
  std::vector<InterfaceAddress> out;
  for (ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    InterfaceAddress address;
    address.interface = entry->ifa_name ? entry->ifa_name : "";
    address.loopback = (entry->ifa_flags & IFF_LOOPBACK) != 0;
    // The system may list an interface without an address, so the pointer is tested before the
    // family is read.
    if (entry->ifa_addr != nullptr && entry->ifa_addr->sa_family == AF_INET) {
      char text[INET_ADDRSTRLEN] = {};
      const auto* in = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
      if (inet_ntop(AF_INET, &in->sin_addr, text, sizeof text) != nullptr) {
        address.ipv4 = text;
      }
    }
    out.push_back(std::move(address));
  }
  freeifaddrs(list);
  return out;
}

}  // namespace tavrinel::platform
