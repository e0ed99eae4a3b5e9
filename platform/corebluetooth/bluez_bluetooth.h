#pragma once

// The Bluetooth system on BlueZ over D-Bus: the GATT application is registered with the
// adapter's org.bluez.GattManager1 (one application per added service), the advertisement with
// org.bluez.LEAdvertisingManager1; reads and writes arrive as ReadValue and WriteValue calls on
// the characteristic objects (one D-Bus reply per WriteValue), subscriptions as AcquireNotify,
// whose socket carries the notifications (a full socket is a declined notification) and whose
// closing is the unsubscription. The power state is the adapter's Powered; a call the bus
// refuses makes the state "unauthorized".
//
// BlueZ asks for the notify socket once per characteristic, for the first central that
// subscribes, and closes it when the last one leaves: subscriptions are reported for that
// central only.

#include <memory>
#include <string>

#include "platform/corebluetooth/core_bluetooth.h"

namespace tavrinel::platform::cb {

struct BluezConnection {
  // Set when BlueZ answered on the system bus with an adapter.
  std::shared_ptr<BluetoothSystem> system;
  // The bus refused to let this process talk to BlueZ.
  bool refused = false;
  // Why there is no system.
  std::string reason;
};

// Connects to the system bus (DBUS_SYSTEM_BUS_ADDRESS when set) and looks for an adapter that
// offers GATT applications and advertising; every call waits at most 2 s.
BluezConnection connect_bluez();

// The identifier of the central with this Bluetooth address: a name-based UUID of the address,
// 36 upper-case characters.
std::string central_identifier(const std::string& address);

// The longest local name BlueZ advertises whole (a scan response of 31 bytes), and the name cut
// to it without splitting a UTF-8 sequence.
inline constexpr std::size_t kMaxLocalNameBytes = 29;
std::string advertised_local_name(const std::string& name);

}  // namespace tavrinel::platform::cb
