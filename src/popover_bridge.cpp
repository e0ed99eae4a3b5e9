#include "src/popover_bridge.h"

#include <atomic>
#include <mutex>
#include <string_view>
#include <utility>

#include "src/accessibility.h"
#include "src/fallback_tray.h"
#include "src/pairing.h"
#include "src/runtime/channel.h"
#include "src/runtime/panic.h"
#include "src/runtime/sleep.h"
#include "src/site.h"
#include "src/startup.h"
#include "src/utf8_text.h"

namespace tavrinel {
namespace {

constexpr std::chrono::seconds kRefreshPeriod{1};

std::mutex g_popover_app_mutex;
std::shared_ptr<platform::Shell> g_popover_app;

struct AutostartAnswer {
  bool enabled = false;
  std::chrono::steady_clock::time_point asked_at;
};
std::mutex g_autostart_mutex;
std::optional<AutostartAnswer> g_autostart_cache;

// Each snapshot takes its number before it reads the state; the main thread delivers only
// numbers above the last one delivered, so a slow builder never overwrites a newer picture.
std::atomic<std::uint64_t> g_next_snapshot{1};
std::atomic<std::uint64_t> g_last_delivered{0};

// The cached answer when it is younger than 30 s, else the system's, which is then cached. The
// lock is held across the question so that a reset waits for an answer in flight.
bool autostart_enabled(PopoverBridge& bridge) {
  const auto now = bridge.now();
  std::lock_guard lock(g_autostart_mutex);
  // A clock that reads earlier than the question (negative age) also reuses the answer.
  if (g_autostart_cache && now - g_autostart_cache->asked_at < kAutostartCacheLife) {
    return g_autostart_cache->enabled;
  }
  const bool enabled = bridge.popover->login_item_enabled();
  g_autostart_cache = AutostartAnswer{enabled, now};
  return enabled;
}

std::string pair_link(platform::Shell& app) {
  auto state = app.try_state<AppState>();
  auto info = app.try_state<ServerInfo>();
  std::optional<PairLinkServer> server;
  if (info) {
    server = PairLinkServer{info->name, info->port};
  }
  return build_pair_link(state.get(), server);
}

void deliver_snapshot(std::shared_ptr<PopoverModule> popover, std::uint64_t number,
                      const std::string& text) {
  std::uint64_t last = g_last_delivered.load();
  while (number > last) {
    if (g_last_delivered.compare_exchange_weak(last, number)) {
      popover->update(text.c_str());
      return;
    }
  }
}

rt::Task<void> ble_switch_task(rt::Sender<bool> sender, bool on) {
  // A gone Bluetooth LE service refuses the value; the snapshots show the real state anyway.
  auto sent = sender.send(on);
  static_cast<void>(co_await std::move(sent));
}

rt::Task<void> popover_install_task(std::function<rt::Task<void>()> install) {
  auto installing = install();
  co_await std::move(installing);
}

// "on" and "allow" count only as the JSON value true; "id" is empty unless it is a string.
bool flag(const nlohmann::json& event, const char* name) {
  const auto it = event.find(name);
  return it != event.end() && it->is_boolean() && it->get<bool>();
}

std::string text_member(const nlohmann::json& event, const char* name) {
  const auto it = event.find(name);
  return it != event.end() && it->is_string() ? it->get<std::string>() : std::string();
}

void run_action(platform::Shell& app, PopoverBridge& bridge, std::string_view action,
                const nlohmann::json& event) {
  auto state = app.try_state<AppState>();
  const bool on = flag(event, "on");
  if (action == "enabled") {
    if (state) {
      state->set_enabled(on);
    }
  } else if (action == "wifi") {
    if (bridge.set_wifi) {
      bridge.set_wifi(app, on);
    }
  } else if (action == "bluetooth") {
    if (auto control = app.try_state<BleControl>(); control && bridge.spawn) {
      bridge.spawn(ble_switch_task(control->sender, on));
    }
  } else if (action == "apps") {
    if (state) {
      state->set_apps_enabled(on);
    }
  } else if (action == "autostart") {
    static_cast<void>(bridge.popover->login_item_set(on));
    reset_autostart_cache();
  } else if (action == "new_code") {
    if (state) {
      state->new_code();
    }
  } else if (action == "answer") {
    if (state) {
      state->answer_pending(text_member(event, "id"), flag(event, "allow"));
    }
  } else if (action == "remove") {
    if (state) {
      state->remove_device(text_member(event, "id"));
    }
  } else if (action == "update") {
    if (bridge.install_stored_update && bridge.spawn) {
      bridge.spawn(popover_install_task(bridge.install_stored_update));
    }
  } else if (action == "check_updates") {
    if (bridge.check_updates_now) {
      bridge.check_updates_now();
    }
  } else if (action == "opened") {
    reset_autostart_cache();
    accessibility().reset_accessibility_cache();
    if (bridge.check_updates_if_stale) {
      bridge.check_updates_if_stale();
    }
  } else if (action == "accessibility") {
    accessibility().request_accessibility();
    accessibility().open_system_settings("accessibility");
  } else if (action == "bluetooth_settings") {
    accessibility().open_system_settings("bluetooth");
  } else if (action == "quit") {
    app.exit(0);
  }
}

}  // namespace

std::shared_ptr<platform::Shell> popover_app() {
  std::lock_guard lock(g_popover_app_mutex);
  return g_popover_app;
}

void set_popover_app(std::shared_ptr<platform::Shell> app) {
  std::lock_guard lock(g_popover_app_mutex);
  if (!g_popover_app) {
    g_popover_app = std::move(app);
  }
}

void reset_autostart_cache() {
  std::lock_guard lock(g_autostart_mutex);
  g_autostart_cache.reset();
}

std::string snapshot_text(const nlohmann::json& status, bool autostart,
                          const std::string& pair_link) {
  // nlohmann::json keeps every object's members in a std::map, nested ones included.
  nlohmann::json snapshot = status;
  snapshot["autostart"] = autostart;
  snapshot["pair_link"] = pair_link;
  return snapshot.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void push_snapshot(platform::Shell& app) {
  auto bridge = app.try_state<PopoverBridge>();
  if (!bridge || !bridge->status) {
    return;
  }
  const std::uint64_t number = g_next_snapshot.fetch_add(1);
  auto status = bridge->status(app);
  if (!status) {
    return;
  }
  const bool autostart = autostart_enabled(*bridge);
  std::string text = snapshot_text(*status, autostart, pair_link(app));
  if (text.find('\0') != std::string::npos) {
    return;
  }
  // A refused dispatch drops the job and with it the text.
  static_cast<void>(app.run_on_main([popover = bridge->popover, number, text = std::move(text)] {
    deliver_snapshot(popover, number, text);
  }));
}

rt::Task<void> popover_refresh_loop(std::shared_ptr<platform::Shell> app) {
  for (;;) {
    push_snapshot(*app);
    co_await rt::sleep_for(kRefreshPeriod);
  }
}

void on_popover_event(const char* text) {
  try {
    auto app = popover_app();
    if (!app || text == nullptr) {
      return;
    }
    auto bridge = app->try_state<PopoverBridge>();
    if (!bridge) {
      return;
    }
    // The parser refuses ill-formed UTF-8 as it refuses any text that is not JSON; a leading
    // byte-order mark, which it would skip, is refused as every other reader of the helper does.
    if (starts_with_byte_order_mark(text)) {
      return;
    }
    const auto event = nlohmann::json::parse(text, nullptr, false);
    if (event.is_discarded()) {
      return;
    }
    if (event.is_object()) {
      if (const auto action = event.find("a"); action != event.end() && action->is_string()) {
        run_action(*app, *bridge, action->get_ref<const std::string&>(), event);
      }
    }
    push_snapshot(*app);
  } catch (...) {
    report_escaped_exception(std::current_exception());
  }
}

void show_popover_on_main(platform::Shell& app) {
  accessibility().reset_accessibility_cache();
  if (auto popover = popover_app()) {
    reset_autostart_cache();
    if (auto bridge = app.try_state<PopoverBridge>()) {
      bridge->popover->show();
    }
    push_snapshot(*popover);
    return;
  }
  show_main_window_under_icon(app);
}

}  // namespace tavrinel
