#pragma once

// A network for tests: the route address and the interface list are whatever the test sets, and
// every question is counted.

#include <mutex>

#include "platform/network/network_probe.h"

namespace tavrinel::platform {

class FakeNetworkProbe final : public NetworkProbe {
 public:
  void set_route(std::optional<Ipv4Address> route) {
    std::lock_guard lock(mutex_);
    route_ = route;
  }
  void set_interfaces(std::vector<InterfaceEntry> entries) {
    std::lock_guard lock(mutex_);
    entries_ = std::move(entries);
  }
  // How many times the interface list was read.
  int walks() const {
    std::lock_guard lock(mutex_);
    return walks_;
  }

  std::optional<Ipv4Address> route_address() override {
    std::lock_guard lock(mutex_);
    return route_;
  }
  std::vector<InterfaceEntry> ipv4_interfaces() override {
    std::lock_guard lock(mutex_);
    ++walks_;
    return entries_;
  }

 private:
  mutable std::mutex mutex_;
  std::optional<Ipv4Address> route_;
  std::vector<InterfaceEntry> entries_;
  int walks_ = 0;
};

}  // namespace tavrinel::platform
