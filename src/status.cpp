#include "src/status.h"

#include <algorithm>

#include "src/accessibility.h"
#include "src/lan.h"
#include "src/shell_app.h"
#include "src/startup.h"

namespace tavrinel {
namespace {

bool is_private(const platform::Ipv4Address& a) {
  return a[0] == 10 || (a[0] == 172 && a[1] >= 16 && a[1] <= 31) || (a[0] == 192 && a[1] == 168);
}

nlohmann::json optional_text(const std::optional<std::string>& text) {
  return text ? nlohmann::json(*text) : nlohmann::json(nullptr);
}

// Both forms share the values; only the member order differs.
template <class Json>
Json status_object(const Status& s) {
  Json devices = Json::array();
  for (const DeviceRow& row : s.devices) {
    Json device = Json::object();
    device["id"] = row.id;
    device["name"] = row.name;
    device["connected"] = row.connected;
    device["via"] = optional_text(row.via);
    device["last_seen"] = row.last_seen;
    devices.push_back(std::move(device));
  }
  Json pending = Json::array();
  for (const PendingRow& row : s.pending) {
    Json request = Json::object();
    request["id"] = row.id;
    request["name"] = row.name;
    pending.push_back(std::move(request));
  }
  Json update = nullptr;
  if (s.update) {
    update = Json::object();
    update["version"] = s.update->version;
    update["notes"] = optional_text(s.update->notes);
    update["installing"] = s.update->installing;
    // Only a failed installation adds its reason; the record is otherwise as it always was.
    if (s.update->error) {
      update["error"] = *s.update->error;
    }
  }
  Json out = Json::object();
  out["code"] = s.code;
  out["secs_left"] = s.secs_left;
  out["code_ttl"] = s.code_ttl;
  out["enabled"] = s.enabled;
  out["wifi_enabled"] = s.wifi_enabled;
  out["ble_enabled"] = s.ble_enabled;
  out["apps_enabled"] = s.apps_enabled;
  out["ble_status"] = s.ble_status;
  out["devices"] = std::move(devices);
  out["pending"] = std::move(pending);
  out["name"] = s.name;
  out["ip"] = s.ip;
  out["port"] = s.port;
  out["os"] = s.os;
  out["net_status"] = s.net_status;
  out["version"] = s.version;
  out["update"] = std::move(update);
  out["input_allowed"] = s.input_allowed;
  out["update_check"] = s.update_check;
  out["firewall_ok"] = s.firewall_ok;
  // Only while the transports wait for the identity; the record is otherwise as it always was.
  if (s.waiting_for_keyring) {
    out["waiting_for_keyring"] = true;
  }
  // Only while another program holds the listener's port; the record is otherwise as it always
  // was.
  if (s.port_taken) {
    out["port_taken"] = true;
  }
  // Only after a change of identity, while a phone paired before has not paired again.
  if (!s.must_pair_again.empty()) {
    out["must_pair_again"] = s.must_pair_again;
    // The card of the panel and of the page, in the words of the notification.
    Json again = Json::object();
    again["title"] = kPairAgainTitle;
    again["body"] = pair_again_text(s.must_pair_again);
    out["pair_again"] = std::move(again);
  }
  return out;
}

}  // namespace

StatusSources system_status_sources() {
  return StatusSources{
      .lan_ipv4 = [] { return lan_ipv4(); },
      .interfaces = [] { return platform::system_network_probe().ipv4_interfaces(); },
      .input_allowed = [] { return accessibility().accessibility_granted(); },
      .wall_now = [] { return std::chrono::system_clock::now(); },
  };
}

std::string net_status_word(const std::vector<platform::InterfaceEntry>& list) {
  for (const auto& entry : list) {
    if (is_private(entry.address)) {
      return "on";
    }
  }
  return "off";
}

std::string update_check_word(const UpdateCheck& check, WallTime now) {
  if (!check.at) {
    return "idle";
  }
  if (check.state == UpdateCheckState::Checking) {
    return "checking";
  }
  const auto age = age_in_seconds(*check.at, now);
  if (!age || *age >= kCheckResultShownSeconds) {
    return "idle";
  }
  switch (check.state) {
    case UpdateCheckState::Latest:
      return "latest";
    case UpdateCheckState::Failed:
      return "failed";
    default:
      return "idle";
  }
}

std::optional<Status> build_status(const platform::Shell& app, const StatusSources& sources) {
  auto info = app.try_state<ServerInfo>();
  auto state = app.try_state<AppState>();
  if (!info || !state) {
    return std::nullopt;
  }
  // One step under the pairing state's lock: an expired code is replaced first, and the code, its
  // time left, the switches and the lists agree with each other.
  PairingStatus pairing = state->status();

  Status s;
  s.code = std::move(pairing.code);
  s.secs_left = pairing.secs_left;
  s.enabled = pairing.enabled;
  s.wifi_enabled = pairing.wifi_enabled;
  s.ble_enabled = pairing.ble_enabled;
  s.apps_enabled = pairing.apps_enabled;
  s.ble_status = std::string(ble_status_word(pairing.ble_status));
  s.devices = std::move(pairing.devices);
  s.pending = std::move(pairing.pending);
  s.name = info->name;
  s.port = info->port;
  s.ip = sources.lan_ipv4();
  s.net_status = net_status_word(sources.interfaces());
  if (const auto listener = app.try_state<ListenerState>()) {
    s.port_taken = listener->port_taken;
  }
  s.version = app.config().version;
  const auto updates = app.try_state<Updates>();
  if (updates) {
    if (auto found = updates->found()) {
      s.update =
          UpdateInfo{found->version, found->notes, updates->installing(), updates->install_error()};
    }
  }
  s.input_allowed = sources.input_allowed();
  s.update_check = updates ? update_check_word(updates->check(), sources.wall_now()) : "idle";
  if (const auto identity = app.try_state<IdentityState>()) {
    s.waiting_for_keyring = !identity->known;
    if (identity->known) {
      // A phone that paired again (with the same key) is served, and its name is no longer said.
      const std::vector<Device> paired = state->devices();
      for (const Device& before : identity->must_pair_again()) {
        if (std::none_of(paired.begin(), paired.end(),
                         [&before](const Device& now) { return now.pk == before.pk; })) {
          s.must_pair_again.push_back(before.name);
        }
      }
    }
  }
  return s;
}

std::optional<Status> build_status(const platform::Shell& app) {
  static const StatusSources sources = system_status_sources();
  return build_status(app, sources);
}

std::string status_reply_json(const Status& status) {
  return status_object<nlohmann::ordered_json>(status).dump(
      -1, ' ', false, nlohmann::json::error_handler_t::replace);
}

nlohmann::json status_snapshot_object(const Status& status) {
  return status_object<nlohmann::json>(status);
}

void set_apps(AppState& state, bool enabled) {
  state.set_apps_enabled(enabled);
}

}  // namespace tavrinel
