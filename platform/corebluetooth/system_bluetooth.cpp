#include "platform/corebluetooth/core_bluetooth.h"
#include "platform/corebluetooth/unavailable_bluetooth.h"

namespace tavrinel::platform::cb {

std::shared_ptr<BluetoothSystem> system_bluetooth() {
  static const std::shared_ptr<BluetoothSystem> system = std::make_shared<UnavailableBluetooth>();
  return system;
}

}  // namespace tavrinel::platform::cb
