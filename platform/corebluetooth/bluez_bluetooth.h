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
// subscribes, and closes it when the last one leaves; so each central is followed on its own: it
// is reported subscribed when it acquires the socket or first writes while it is open, and
// unsubscribed when its org.bluez.Device1 disconnects or the socket closes. BlueZ forgets every
// registration when the adapter goes or the daemon restarts: when they come back, the
// application (and the advertisement, while it is wanted) is registered again, and an
// advertisement BlueZ releases is reported as stopped.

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
// offers GATT applications and advertising. The connection is opened asynchronously and given up
// after 2 s, and every call waits at most 2 s, so this returns within about 4 s.
BluezConnection connect_bluez();

// The identifier of the central with this Bluetooth address: a name-based UUID of the address,
// 36 upper-case characters.
std::string central_identifier(const std::string& address);

// The longest local name BlueZ advertises whole (a scan response of 31 bytes), and the name cut
// to it without splitting a UTF-8 sequence.
inline constexpr std::size_t kMaxLocalNameBytes = 29;
std::string advertised_local_name(const std::string& name);

}  // namespace tavrinel::platform::cb
