#pragma once

// A Bluetooth system without a radio: the manager's state is "unsupported", and advertising and
// adding a service are confirmed with an error that says why, so the application reports
// Bluetooth as unavailable. The process's own system is BlueZ, which waits for an adapter
// instead (bluez_bluetooth.h).

#include <string>

#include "platform/corebluetooth/core_bluetooth.h"

namespace tavrinel::platform::cb {

inline constexpr const char* kNoRadio = "No Bluetooth adapter is available";

class UnavailableBluetooth : public BluetoothSystem {
 public:
  explicit UnavailableBluetooth(Authorization authorization = Authorization::NotDetermined,
                                std::string reason = {})
      : authorization_(authorization),
        error_(reason.empty() ? kNoRadio : std::string(kNoRadio) + ": " + reason) {}

  Authorization authorization() const override { return authorization_; }
  std::shared_ptr<PeripheralManager> make_peripheral_manager(
      std::weak_ptr<PeripheralManagerDelegate> delegate,
      std::shared_ptr<DispatchQueue> queue) override;

 private:
  Authorization authorization_;
  std::string error_;
};

}  // namespace tavrinel::platform::cb
