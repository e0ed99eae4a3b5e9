#pragma once

// The status record: the one summary of the helper's state that the web page polls and the
// popover's snapshot carries. Each call of `build_status` makes a fresh record from the pairing
// state, the server information, the update state, the local address, the Accessibility
// permission and the interface list; it holds copies only, no reference and no lock.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/network/network_probe.h"
#include "platform/shell/shell.h"
#include "src/pairing.h"
#include "src/updates.h"

namespace tavrinel {

inline constexpr std::uint64_t kCodeTtlSeconds = 300;
// Update-check results stay on show this long after the check ended.
inline constexpr std::uint64_t kCheckResultShownSeconds = 60;

struct UpdateInfo {
  std::string version;  // the version the feed offers
  std::optional<std::string> notes;
  bool installing = false;
  std::optional<std::string> error;  // why the last installation of it failed
  bool operator==(const UpdateInfo&) const = default;
};

struct Status {
  std::string code;
  std::uint64_t secs_left = 0;
  std::uint64_t code_ttl = kCodeTtlSeconds;
  bool enabled = true;
  bool wifi_enabled = true;
  bool ble_enabled = true;
  bool apps_enabled = true;
  std::string ble_status;
  std::vector<DeviceRow> devices;
  std::vector<PendingRow> pending;
  std::string name;
  std::string ip;
  std::uint16_t port = 0;
  std::string os = "macos";
  std::string net_status;
  std::string version;
  std::optional<UpdateInfo> update;
  bool input_allowed = false;
  std::string update_check;
  bool firewall_ok = true;
  // The transports wait for the identity key, which the keyring holds: no phone can connect.
  bool waiting_for_keyring = false;
  // Another program holds the listener's port: no phone reaches the helper over the network
  // until the listener has it.
  bool port_taken = false;
  // The identity changed at this start: the names of the phones paired before that have not paired
  // again since, which can no longer connect.
  std::vector<std::string> must_pair_again;
  bool operator==(const Status&) const = default;
};

// What the record reads besides the shell's managed state. The defaults are the system's.
struct StatusSources {
  std::function<std::string()> lan_ipv4;
  std::function<std::vector<platform::InterfaceEntry>()> interfaces;
  std::function<bool()> input_allowed;
  std::function<WallTime()> wall_now;
};
StatusSources system_status_sources();

// Nothing while start-up has not yet registered the pairing state or the server information.
std::optional<Status> build_status(const platform::Shell& app, const StatusSources& sources);
std::optional<Status> build_status(const platform::Shell& app);

// "on" when any interface carries a private IPv4 address (10/8, 172.16/12, 192.168/16), else
// "off"; "off" also when the list could not be read (it is empty then). Every interface counts,
// whatever its name.
std::string net_status_word(const std::vector<platform::InterfaceEntry>& list);

// The user's last check as the update row shows it: "checking" while it runs, "latest" or
// "failed" for 60 s after it ended, "idle" otherwise (never checked, an update found, a clock that
// reads earlier than the check).
std::string update_check_word(const UpdateCheck& check, WallTime now);

// The reply of the command `status`: compact, members in the record's field order.
std::string status_reply_json(const Status& status);

// The record as an object whose members, nested ones included, are ordered by name (the popover
// snapshot adds its own members to it before writing it).
nlohmann::json status_snapshot_object(const Status& status);

// The command `set_apps`: stores the switch; nothing is written or announced.
void set_apps(AppState& state, bool enabled);

}  // namespace tavrinel
