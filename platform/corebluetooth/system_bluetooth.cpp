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
    // A bus that refuses this process is a denied authorization; no adapter decides nothing.
    return std::shared_ptr<BluetoothSystem>(std::make_shared<UnavailableBluetooth>(
        bluez.refused ? Authorization::Denied : Authorization::NotDetermined, bluez.reason));
  }();
  return system;
}

}  // namespace tavrinel::platform::cb
