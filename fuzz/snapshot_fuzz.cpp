// The popover's reader of the snapshot that the core pushes once a second. What it accepts must
// be one strict JSON text; a snapshot written back as JSON reads the same; and the texts the
// views make of its numbers can be made whatever the numbers are.

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/fuzz_support.h"
#include "popover/snapshot.h"
#include "popover/time_text.h"

using namespace tavrinel;
using namespace tavrinel::popover;
using nlohmann::json;

namespace {

// The snapshot as the core would write it: every member it has, absent ones left out.
json snapshot_json(const Snapshot& s) {
  json out = {{"name", s.name},
              {"ip", s.ip},
              {"port", s.port},
              {"version", s.version},
              {"code", s.code},
              {"secs_left", s.secs_left},
              {"code_ttl", s.code_ttl},
              {"enabled", s.enabled},
              {"wifi_enabled", s.wifi_enabled},
              {"net_status", s.net_status},
              {"ble_enabled", s.ble_enabled},
              {"ble_status", s.ble_status},
              {"autostart", s.autostart},
              {"pair_link", s.pair_link},
              {"devices", json::array()},
              {"pending", json::array()}};
  if (s.apps_enabled) {
    out["apps_enabled"] = *s.apps_enabled;
  }
  for (const Device& device : s.devices) {
    json row = {{"id", device.id},
                {"name", device.name},
                {"connected", device.connected},
                {"last_seen", device.last_seen}};
    if (device.via) {
      row["via"] = *device.via;
    }
    out["devices"].push_back(std::move(row));
  }
  for (const Pending& pending : s.pending) {
    out["pending"].push_back({{"id", pending.id}, {"name", pending.name}});
  }
  if (s.update) {
    out["update"] = {{"version", s.update->version}, {"installing", s.update->installing}};
    if (s.update->error) {
      out["update"]["error"] = *s.update->error;
    }
  }
  if (s.input_allowed) {
    out["input_allowed"] = *s.input_allowed;
  }
  if (s.update_check) {
    out["update_check"] = *s.update_check;
  }
  return out;
}

// JSON has no text for infinities, which a number too large for a double reads as.
bool writable(const Snapshot& s) {
  bool finite = std::isfinite(s.secs_left) && std::isfinite(s.code_ttl);
  for (const Device& device : s.devices) {
    finite = finite && std::isfinite(device.last_seen);
  }
  return finite;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::as_text(data, size);
  const auto snapshot = decode_snapshot(text);
  if (!snapshot) {
    return 0;
  }
  fuzz::check(fuzz::is_json_text(text), "decode_snapshot accepted a text that is not JSON");
  fuzz::check(!expiry_text(snapshot->secs_left).empty(), "no expiry text");
  for (const Device& device : snapshot->devices) {
    fuzz::check(!last_seen_text(device.last_seen, 1.7e9).empty(), "no last-seen text");
  }
  if (writable(*snapshot)) {
    const std::string again = snapshot_json(*snapshot).dump();
    fuzz::check(fuzz::is_json_text(again), "a snapshot was written as a text that is not JSON");
    const auto reread = decode_snapshot(again);
    fuzz::check(reread && *reread == *snapshot, "a snapshot written again reads differently");
  }
  return 0;
}
