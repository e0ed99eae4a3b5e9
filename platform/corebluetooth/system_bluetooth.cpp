#include <cstdio>

#include "platform/corebluetooth/bluez_bluetooth.h"
#include "platform/corebluetooth/core_bluetooth.h"
#include "platform/corebluetooth/unavailable_bluetooth.h"

namespace tavrinel::platform::cb {

std::shared_ptr<BluetoothSystem> system_bluetooth() {
  static const std::shared_ptr<BluetoothSystem> system = [] {
    auto bluez = connect_bluez();
    if (bluez.system) {
      return bluez.system;
    }
    std::fprintf(stderr, "[ble] no BlueZ adapter: %s\n", bluez.reason.c_str());
    // A bus that refuses this process is a denied authorization; no adapter decides nothing.
    return std::shared_ptr<BluetoothSystem>(std::make_shared<UnavailableBluetooth>(
        bluez.refused ? Authorization::Denied : Authorization::NotDetermined));
  }();
  return system;
}

}  // namespace tavrinel::platform::cb
