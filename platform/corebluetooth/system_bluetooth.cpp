/*
 * Connects to BlueZ on the first call and returns that same shared system ever after.
 */
#include "platform/corebluetooth/bluez_bluetooth.h"
#include "platform/corebluetooth/core_bluetooth.h"

namespace tavrinel::platform::cb {

std::shared_ptr<BluetoothSystem> system_bluetooth() {
  static const std::shared_ptr<BluetoothSystem> system = connect_bluez();
  return system;
}

}  // namespace tavrinel::platform::cb
