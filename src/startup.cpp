#include "src/startup.h"

#include <pthread.h>

#include <chrono>
#include <cstdio>
#include <iostream>

#include "src/computer_name.h"
#include "src/crash_log.h"
#include "src/device_file.h"
#include "src/discovery.h"
#include "src/error_line.h"
#include "src/fallback_tray.h"
#include "src/identity.h"
#include "src/pairing.h"
#include "src/panel.h"
#include "src/popover_bridge.h"
#include "src/runtime/panic.h"
#include "src/runtime/watch.h"
#include "src/shell_app.h"
#include "src/shell_config.h"
#include "src/updates.h"

namespace tavrinel {
namespace {

constexpr std::size_t kContextStackSize = 8 * 1024 * 1024;

// The login item moves from the shell's legacy entry to the popover module's: the legacy entry
// goes only once the new registration succeeded, so a failed move is tried again next start.
void migrate_login_item(platform::Shell& app, PopoverModule& popover) {
  auto enabled = app.login_item().is_enabled();
  if (!enabled || !*enabled) {
    return;
  }
  const bool registered = popover.login_item_set(true);
  reset_autostart_cache();
  if (registered) {
    static_cast<void>(app.login_item().disable());
  }
}

// The popover's "update": the installation's outcome reaches the popover through the snapshots.
rt::Task<void> install_update(std::shared_ptr<const UpdateContext> context) {
  if (!context) {
    co_return;
  }
  auto installing = install_stored_update(std::move(context));
  static_cast<void>(co_await std::move(installing));
}

void run_in_background(const StartupServices& services, std::function<void()> job) {
  if (services.run_in_background) {
    services.run_in_background(std::move(job));
  } else {
    job();
  }
}

// The transports start once both the identity is known (from a thread that may wait for the key
// store) and the setup step has made everything else they need, whichever comes last.
class TransportStart {
 public:
  using Start = std::function<void(LoadedIdentity)>;

  void identity_known(LoadedIdentity identity) {
    std::unique_lock lock(mutex_);
    identity_ = std::move(identity);
    run_when_both(lock);
  }
  void when_identity_known(Start start) {
    std::unique_lock lock(mutex_);
    start_ = std::move(start);
    run_when_both(lock);
  }

 private:
  void run_when_both(std::unique_lock<std::mutex>& lock) {
    if (!identity_ || !start_) {
      return;
    }
    LoadedIdentity identity = std::move(*identity_);
    identity_.reset();
    Start start = std::move(start_);
    lock.unlock();
    start(std::move(identity));
  }

  std::mutex mutex_;
  std::optional<LoadedIdentity> identity_;
  Start start_;
};

}  // namespace

PanicHook print_panic_hook() {
  return [](const PanicInfo& info) {
    const std::string place = std::string(info.file) + ':' + std::to_string(info.line) + ':' +
                              std::to_string(info.column);
    if (info.message) {
      write_error_line("thread panicked at ", place, ":\n", *info.message);
    } else {
      write_error_line("thread panicked at ", place);
    }
  };
}

void end_process(int status) {
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  std::_Exit(status);
}

platform::ShellContext build_shell_context() {
  struct Job {
    std::optional<platform::ShellContext> context;
    bool panicked = false;
  } job;
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, kContextStackSize);
  pthread_t thread;
  const int made = pthread_create(
      &thread, &attributes,
      [](void* data) -> void* {
        auto* job = static_cast<Job*>(data);
        try {
          job->context = platform::ShellContext{helper_shell_config()};
        } catch (...) {
          report_escaped_exception(std::current_exception());
          job->panicked = true;
        }
        return nullptr;
      },
      &job);
  pthread_attr_destroy(&attributes);
  if (made != 0) {
    panic("unable to create thread with 8MiB stack");
  }
  pthread_join(thread, nullptr);
  if (job.panicked || !job.context) {
    write_error_line("the generated shell context panicked during its creation");
    end_process(101);
  }
  return std::move(*job.context);
}

Result<void> setup_app(const std::shared_ptr<platform::Shell>& app, StartupServices& services) {
  // 1. No dock entry of its own.
  app->set_accessory_policy();

  // 2. Accessibility: ask the system to prompt when the permission is missing.
  if (!services.accessibility->accessibility_granted()) {
    services.accessibility->request_accessibility();
  }

  // 3. The window "main" becomes a floating panel that hides when it loses the focus.
  if (platform::ShellWindow* main = app->window(kMainWindow)) {
    auto made = app->panels().make_panel(*main, [events = make_popover_events(app)] {
      events->dispatch(PopoverEvents::Slot::WindowDidResignKey);
    });
    if (!made) {
      return made.error();
    }
  }

  // 6. The data folder, first: the identity's wait for the key store overlaps the steps below.
  auto data_dir = app->app_data_dir();
  if (!data_dir) {
    return data_dir.error();
  }

  // 11. The identity key, read off the GTK thread: the key store may be slow, silent or locked.
  // The transports wait for it; the tray, the popover and a quit do not.
  auto identity_state = std::make_shared<IdentityState>();
  auto transports = std::make_shared<TransportStart>();
  run_in_background(services, [make_store = services.key_store, folder = *data_dir, transports] {
    auto store = make_store ? make_store() : nullptr;
    // Nothing once a quit has begun: the transports never start.
    if (std::optional<LoadedIdentity> loaded = load_identity(folder, store.get())) {
      transports->identity_known(std::move(*loaded));
    }
  });

  // 4. and 5. The computer name and the start-up address.
  const std::string name = computer_name(*services.host_names);
  const std::string address = services.lan_address();

  // 6. The paired phones.
  std::vector<Device> devices = load_devices(*data_dir);

  // 7. and 8. The pairing state, and the previous run's crash before anything shares it.
  auto state = std::make_shared<AppState>(*data_dir / kDeviceFileName, std::move(devices));
  if (check_previous_crash(services.env).in_ble_package) {
    state->set_ble_enabled(false);
  }

  // 9. Managed state the tasks read.
  app->manage(state);
  const ServerInfo info{name, address, kListenPort};
  app->manage(std::make_shared<ServerInfo>(info));
  app->manage(std::make_shared<TrayRect>());
  app->manage(identity_state);
  auto listener_state = std::make_shared<ListenerState>();
  app->manage(listener_state);

  // 10. DNS-SD, which may wait for the daemon's first answer: registered from the GTK thread once
  // it has started, with the Wi-Fi switch as it is by then.
  run_in_background(
      services, [app, state, name, address, port = info.port, create = services.create_responder] {
        std::shared_ptr<Discovery> discovery = start_discovery(name, address, port, create);
        if (!discovery) {
          return;
        }
        app->run_on_main([app, state, discovery] {
          app->manage(discovery);
          if (!state->wifi_enabled()) {
            discovery->advertise(false);
          }
        });
      });

  // 12. The input thread.
  auto [input_sender, input_receiver] = input_queue();
  auto handle = std::make_shared<ShellAppHandle>(app, services.popover);
  if (auto platform = services.input_platform(app)) {
    if (auto started = services.start_input_thread(std::move(input_receiver), std::move(*platform));
        !started) {
      panic(std::string(kInputThreadFailed) + started.error().message);
    }
  } else {
    write_error_line("input unavailable: ", platform.error().message);
  }

  // 13. Now playing.
  auto [now_playing_sender, now_playing_receiver] = rt::watch(NowPlaying{});
  auto media_refresh = std::make_shared<MediaRefresh>();
  services.spawn("poll_now_playing", services.now_playing->poll_now_playing(
                                         std::move(now_playing_sender), media_refresh));

  // 14. to 16. Once the identity is known: the session context, the WebSocket listener and
  // Bluetooth LE. The control queue is managed state at once; what is sent on it meanwhile waits.
  auto [ble_sender, ble_receiver] = rt::channel<bool>(kBleControlCapacity);
  struct TransportParts {
    SessionContext ctx;
    rt::Receiver<bool> ble_receiver;
  };
  auto parts = std::make_shared<TransportParts>(TransportParts{
      .ctx =
          SessionContext{
              .app = handle,
              .input_queue = std::move(input_sender),
              .name = info.name,
              .port = info.port,
              .app_state = state,
              .now_playing = std::move(now_playing_receiver),
              .media_refresh = media_refresh,
              .identity_secret = {},  // set once known
              .identity_public = {},
              .apps = services.apps,
              .volume = services.volume,
              .blocking = services.blocking,
          },
      .ble_receiver = std::move(ble_receiver),
  });
  transports->when_identity_known([parts, identity_state, listener_state, handle,
                                   spawn = services.spawn, listener = services.listener,
                                   ble = services.ble](LoadedIdentity loaded) {
    // No phone paired with another identity can connect with this one: those phones leave the
    // list of paired phones, and the panel and a notification say that they must pair again.
    if (loaded.origin != IdentityOrigin::kKept) {
      std::vector<Device> forgotten = parts->ctx.app_state->forget_devices();
      if (!forgotten.empty()) {
        if (loaded.origin == IdentityOrigin::kMadeAfresh) {
          write_error_line(kNoKeyFoundLine);
        }
        std::vector<std::string> names;
        for (const Device& device : forgotten) {
          names.push_back(device.name);
        }
        identity_state->set_must_pair_again(std::move(forgotten));
        handle->notify_pair_again(names);
      }
    }
    IdentityKeyPair identity = identity_key_pair(std::move(loaded.secret));
    parts->ctx.identity_secret = std::move(identity.secret);
    parts->ctx.identity_public = identity.public_key;
    auto ctx = std::make_shared<const SessionContext>(std::move(parts->ctx));
    spawn("run_listener", listener(ctx, listener_state));
    spawn("run_ble_service", ble->run_ble_service(ctx, std::move(parts->ble_receiver)));
    identity_state->known = true;
  });
  app->manage(std::make_shared<BleControl>(BleControl{std::move(ble_sender)}));

  // 17. The update check.
  services.spawn("update_check_loop", services.updates->update_check_loop(app));

  // 18. The native popover with its refresh task, or the fallback status icon. The bridge is
  // registered first: the popover may send its first event as soon as it exists.
  auto bridge = std::make_shared<PopoverBridge>(services.popover_bridge);
  bridge->popover = services.popover;
  bridge->spawn = [spawn = services.spawn](rt::Task<void> task) {
    spawn("popover_action", std::move(task));
  };
  std::weak_ptr<platform::Shell> weak_app = app;
  auto update_context = [weak_app]() -> std::shared_ptr<const UpdateContext> {
    auto shell = weak_app.lock();
    return shell ? shell->try_state<UpdateContext>() : nullptr;
  };
  if (!bridge->check_updates_now) {
    bridge->check_updates_now = [update_context] {
      if (auto context = update_context()) {
        check_updates_now(std::move(context));
      }
    };
  }
  if (!bridge->check_updates_if_stale) {
    bridge->check_updates_if_stale = [update_context] {
      if (auto context = update_context()) {
        check_updates_if_stale(std::move(context));
      }
    };
  }
  if (!bridge->install_stored_update) {
    bridge->install_stored_update = [update_context] { return install_update(update_context()); };
  }
  if (!bridge->set_wifi) {
    // Without the DNS-SD layer's own switch, the switch alone is stored.
    bridge->set_wifi = [](platform::Shell& shell, bool on) {
      if (auto pairing = shell.try_state<AppState>()) {
        pairing->set_wifi_enabled(on);
      }
    };
  }
  app->manage(bridge);
  const auto icon = tavrinel_embedded_tray_icon();
  if (services.popover->init(on_popover_event, icon)) {
    set_popover_app(app);
    migrate_login_item(*app, *services.popover);
    services.spawn("popover_refresh_loop", popover_refresh_loop(app));
  } else {
    // The window "main" is the fallback mode's face: its page loads now, so that the first
    // click shows it ready. In popover mode it loads only if the window is ever shown.
    if (platform::ShellWindow* main = app->window(kMainWindow)) {
      main->load_page();
    }
    if (auto tray = build_fallback_tray(app, handle, icon); !tray) {
      return tray.error();
    }
  }

  // A later start hands over to this helper, which shows itself as a click on its icon would.
  if (services.show_requests) {
    services.show_requests->ready([handle] { handle->show_popover(); });
  }
  return {};
}

void set_wifi_switch(platform::Shell& app, bool enabled) {
  set_wifi(app.try_state<AppState>().get(), app.try_state<Discovery>().get(), enabled);
}

void on_window_event(platform::ShellWindow& window, platform::WindowEvent event) {
  switch (event) {
    case platform::WindowEvent::CloseRequested:
      static_cast<void>(window.hide());
      break;
    case platform::WindowEvent::FocusLost:
      if (window.label() == kMainWindow) {
        static_cast<void>(window.hide());
      }
      break;
  }
}

}  // namespace tavrinel
