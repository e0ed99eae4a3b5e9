#pragma once

// The system's interface addresses, in the system's order.

#include <optional>
#include <string>
#include <vector>

namespace tavrinel::platform {

struct InterfaceAddress {
  std::string interface;
  std::string ipv4;  // dotted decimal; empty for an address of another family
  bool loopback = false;
};

// Nothing when the list cannot be read.
std::optional<std::vector<InterfaceAddress>> list_interface_addresses();

}  // namespace tavrinel::platform
