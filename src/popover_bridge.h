#pragma once

// The core's side of the native popover: the whole state as one JSON snapshot, pushed once a
// second and after every action; the popover's events carried out against the core; bringing
// the helper's face forward; and the mode cell that says whether the popover runs at all.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/shell/shell.h"
#include "src/runtime/task.h"
#include "src/services.h"

namespace tavrinel {

// What the bridge reaches beyond the pairing state; start-up registers it as managed state
// before it tries the popover. Without a status hook no snapshot is sent; another empty hook
// makes its action do nothing.
struct PopoverBridge {
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  std::shared_ptr<PopoverModule> popover;
  // The status record as a JSON object; nothing while start-up has not registered the pairing
  // state and the server information.
  std::function<std::optional<nlohmann::json>(platform::Shell&)> status;
  // Starts a detached task on the asynchronous run time.
  std::function<void(rt::Task<void>)> spawn;
  // Stores the Wi-Fi switch and offers or withdraws the DNS-SD record.
  std::function<void(platform::Shell&, bool)> set_wifi;
  // The update checks and the installation; start-up reaches them through the managed state
  // `UpdateContext` when it is given none.
  std::function<void()> check_updates_now;
  std::function<void()> check_updates_if_stale;
  std::function<rt::Task<void>()> install_stored_update;
  // The monotonic clock of the login-item cache.
  Clock now = [] { return std::chrono::steady_clock::now(); };
};

// How long an answer of the login item is reused.
inline constexpr std::chrono::seconds kAutostartCacheLife{30};

// POPOVER_APP: written at most once (popover mode), never cleared; empty means fallback mode.
std::shared_ptr<platform::Shell> popover_app();
void set_popover_app(std::shared_ptr<platform::Shell> app);

// AUTOSTART_CACHE: the last answer of the login item with the time it was asked.
void reset_autostart_cache();

// The snapshot text: the status members and "autostart" and "pair_link", every object's members
// in ascending byte order of their names, compact.
std::string snapshot_text(const nlohmann::json& status, bool autostart,
                          const std::string& pair_link);

// Builds the snapshot and hands it to the main thread. Snapshots reach the popover in the order
// in which their state was read; an older one that arrives after a newer one is dropped.
void push_snapshot(platform::Shell& app);

// In popover mode, from start-up: a snapshot, then a pause of 1 s, for ever.
rt::Task<void> popover_refresh_loop(std::shared_ptr<platform::Shell> app);

// The popover's event callback; main thread.
void on_popover_event(const char* text);

// Main thread: the popover in popover mode, else the window "main" under the status icon.
void show_popover_on_main(platform::Shell& app);

}  // namespace tavrinel
