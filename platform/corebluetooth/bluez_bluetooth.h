#pragma once

// The Bluetooth system on BlueZ over D-Bus: the GATT application is registered with the
// adapter's org.bluez.GattManager1 (one application per added service), the advertisement with
// org.bluez.LEAdvertisingManager1; reads and writes arrive as ReadValue and WriteValue calls on
// the characteristic objects (one D-Bus reply per WriteValue), subscriptions as AcquireNotify,
// whose socket carries the notifications (a full socket is a declined notification) and whose
// closing is the unsubscription. The power state is the adapter's Powered, and a powered
// adapter is taken over a switched-off one; a call the bus or BlueZ refuses makes the state
// "unauthorized".
//
// BlueZ asks for the notify socket once per characteristic, for the first central that
// subscribes, and closes it when the last one leaves; so each central is followed on its own: it
// is reported subscribed when it acquires the socket or first writes while it is open, and
// unsubscribed when its org.bluez.Device1 disconnects or the socket closes. BlueZ forgets every
// registration when the adapter goes or the daemon restarts, and a new bus every object: when
// they come back, or another adapter is taken, the application is published and registered
// again, then the advertisement while it is wanted; a refusal of either, and an advertisement
// BlueZ releases, is reported as advertising stopped. A service added while there is no
// adapter is registered when one comes. Each object has one registration under way at a time,
// and one that BlueZ answers after the adapter changed is taken back where it was made (also on
// an adapter back under the same name), so BlueZ holds one application and one advertisement
// whatever the order of events.

#include <memory>
#include <string>

#include "platform/corebluetooth/core_bluetooth.h"

namespace tavrinel::platform::cb {

// The system on BlueZ over the system bus (DBUS_SYSTEM_BUS_ADDRESS when set). It follows the
// bus, BlueZ and its adapters from the start, also while none of them is there: a bus that goes
// is reached again, and an adapter that comes is used. Returns once the first attempt to reach
// the bus and BlueZ has ended: the connection is given up after 2 s, and every call waits at
// most 2 s, so within about 4 s.
std::shared_ptr<BluetoothSystem> connect_bluez();

// The identifier of the central with this Bluetooth address: a name-based UUID of the address,
// 36 upper-case characters.
std::string central_identifier(const std::string& address);

// The longest local name BlueZ advertises whole (a scan response of 31 bytes), and the name cut
// to it without splitting a UTF-8 sequence.
inline constexpr std::size_t kMaxLocalNameBytes = 29;
std::string advertised_local_name(const std::string& name);

}  // namespace tavrinel::platform::cb
