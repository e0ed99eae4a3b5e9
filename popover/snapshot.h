#pragma once

// The state that the application core pushes to the popover as one JSON text once a second and
// after every popover action, and its strict decoding. The popover works out nothing itself:
// what it shows is the last snapshot that decoded.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrinel::popover {

// One paired phone, a row of the phones list; `id` is the row's identity.
struct Device {
  std::string id;
  std::string name;
  bool connected = false;
  std::optional<std::string> via;  // "wifi" or "bluetooth" while connected
  double last_seen = 0;            // Unix seconds; 0 means never
  bool operator==(const Device&) const = default;
};

// One pairing request awaiting the user's answer.
struct Pending {
  std::string id;
  std::string name;
  bool operator==(const Pending&) const = default;
};

// An update that can be installed.
struct Update {
  std::string version;
  bool installing = false;
  std::optional<std::string> error;  // why the last installation failed
  bool operator==(const Update&) const = default;
};

// The card that says the phones paired before a change of identity must pair again, in the
// core's words.
struct PairAgain {
  std::string title;
  std::string body;
  bool operator==(const PairAgain&) const = default;
};

struct Snapshot {
  std::string name;
  std::string ip;
  std::int64_t port = 0;
  std::string version;
  std::string code;
  double secs_left = 0;
  double code_ttl = 0;
  bool enabled = false;
  bool wifi_enabled = false;
  std::string net_status;
  bool ble_enabled = false;
  std::optional<bool> apps_enabled;  // absent is shown as on
  std::string ble_status;
  bool autostart = false;
  std::string pair_link;
  std::vector<Device> devices;
  std::vector<Pending> pending;
  std::optional<Update> update;
  std::optional<bool> input_allowed;  // the accessibility card shows only when false
  std::optional<std::string> update_check;
  // True while no phone can connect because the helper waits for the keyring; absent is false.
  std::optional<bool> waiting_for_keyring;
  // True while another program holds the listener's port; absent is false.
  std::optional<bool> port_taken;
  // After a change of identity, while phones paired before must pair again; absent is none.
  std::optional<PairAgain> pair_again;
  bool operator==(const Snapshot&) const = default;
};

// The snapshot in `text`, or nullopt when the text is refused: not one JSON object, a required
// member missing, null or of another type, an optional member of another type, a "port" that is
// not an integral number within the signed 64-bit range, or one bad row. Members the popover does
// not name are ignored at every level.
std::optional<Snapshot> decode_snapshot(std::string_view text);

}  // namespace tavrinel::popover
