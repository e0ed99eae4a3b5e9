// Tavrinel Helper: start-up. Each step's work lives in its component; this is the list of steps.

#include <iostream>
#include <string_view>
#include <thread>

#include "platform/accessibility/accessibility_platform.h"
#include "platform/app_icon/app_icon.h"
#include "platform/applications/applications.h"
#include "platform/events/x11_event_poster.h"
#include "platform/host_name/host_name.h"
#include "platform/script_runner/script_runner.h"
#include "platform/shell/gtk_shell.h"
#include "popover/tavrinel_popover.h"
#include "src/accessibility.h"
#include "src/ble.h"
#include "src/commands.h"
#include "src/crash_log.h"
#include "src/device_file_writer.h"
#include "src/input_x11.h"
#include "src/instance.h"
#include "src/lan.h"
#include "src/runtime/runtime.h"
#include "src/server.h"
#include "src/shell_config.h"
#include "src/site.h"
#include "src/startup.h"
#include "src/updates.h"
#include "src/updates_install.h"
#include "src/updates_start.h"

namespace tavrinel {
namespace {

// The last words before the process ends, or is replaced by an update: the paired phones still
// waiting to be saved are written, the keycodes borrowed for typing are given back, and the
// notifications of pairing requests, which end with this process, are closed.
void last_words() {
  flush_device_saves();
  platform::restore_borrowed_keycodes();
  tavrinel_notify_withdraw_all();
}

// The popover module's C interface.
class NativePopover final : public PopoverModule {
 public:
  bool init(EventCallback on_event, std::span<const std::uint8_t> icon_png) override {
    return tavrinel_popover_init(on_event, icon_png.data(),
                                 static_cast<std::intptr_t>(icon_png.size()));
  }
  void update(const char* snapshot_json) override { tavrinel_popover_update(snapshot_json); }
  void show() override { tavrinel_popover_show(); }
  bool notify(const char* tag, const char* title, const char* body) override {
    return tavrinel_notify_tagged(tag, title, body);
  }
  void withdraw_notification(const char* tag) override { tavrinel_notify_withdraw(tag); }
  bool login_item_enabled() override { return tavrinel_login_item_enabled(); }
  bool login_item_set(bool on) override { return tavrinel_login_item_set(on); }
};

// Now playing from the desktop's players, asked through the script runner on the pool.
class DesktopNowPlaying final : public NowPlayingService {
 public:
  DesktopNowPlaying(std::shared_ptr<platform::ScriptRunner> scripts, rt::BlockingPool& pool)
      : scripts_(std::move(scripts)), pool_(pool) {}

  rt::Task<void> poll_now_playing(NowPlayingSender sender,
                                  std::shared_ptr<MediaRefresh> refresh) override {
    return tavrinel::poll_now_playing(
        std::move(sender), std::move(refresh),
        [scripts = scripts_] { return query_now_playing(*scripts); }, pool_,
        system_session_clock());
  }

 private:
  std::shared_ptr<platform::ScriptRunner> scripts_;
  rt::BlockingPool& pool_;
};

// Update checks: the managed states `Updates` and `UpdateContext` (the handle the update
// commands reach), and the periodic check over them.
class HelperUpdates final : public UpdateService {
 public:
  explicit HelperUpdates(std::shared_ptr<UpdateContext> context) : context_(std::move(context)) {}

  void manage_initial_state(platform::ShellBuilder& builder) override {
    builder.manage(context_->updates).manage(context_);
  }
  rt::Task<void> update_check_loop(std::shared_ptr<platform::Shell>) override {
    return tavrinel::update_check_loop(context_);
  }

 private:
  std::shared_ptr<UpdateContext> context_;
};

// The services of the setup step: the real layers.
StartupServices make_services(rt::Runtime& runtime, UpdaterSettings update_settings,
                              UpdaterServices updater,
                              std::shared_ptr<StartAfterUpdate> after_update,
                              std::shared_ptr<ShowRequests> show_requests) {
  auto accessibility_layer =
      std::make_shared<Accessibility>(platform::make_x11_accessibility_platform());
  install_accessibility(accessibility_layer);
  auto scripts = std::shared_ptr<platform::ScriptRunner>(platform::make_script_runner());
  auto updates_state = std::make_shared<Updates>();
  after_update->show_in(*updates_state);
  auto updates = std::make_shared<UpdateContext>(UpdateContext{
      .updates = std::move(updates_state),
      .settings = std::move(update_settings),
      .services = std::move(updater),
      .site_url = [] { return site_url(); },
      .runtime = &runtime,
  });
  return StartupServices{
      .host_names = platform::make_system_host_name_source(),
      .lan_address = [] { return lan_ipv4(); },
      .accessibility = accessibility_layer,
      .key_store = platform::make_secret_service_store,
      .run_in_background = [](std::function<void()> job) { std::thread(std::move(job)).detach(); },
      .input_platform =
          [](std::shared_ptr<platform::MainThread> main_thread) {
            return make_x11_input_platform("", std::move(main_thread));
          },
      .start_input_thread = start_input_thread,
      .spawn = [&runtime](std::string_view,
                          rt::Task<void> task) { runtime.spawn(std::move(task)); },
      // Once this version has reached its listener it works, and the previous version an update
      // kept as a backup can go.
      .listener =
          [&runtime, after_update](std::shared_ptr<const SessionContext> ctx,
                                   std::shared_ptr<ListenerState> state) {
            ListenerOptions options;
            options.on_listening = [&runtime, after_update, state](std::uint16_t) {
              state->port_taken = false;
              runtime.blocking().spawn([after_update] { after_update->reached_listener(); });
            };
            options.on_port_taken = [state] { state->port_taken = true; };
            return run_listener(std::move(ctx), std::move(options));
          },
      .blocking = &runtime.blocking(),
      .create_responder = platform::create_avahi_responder,
      .popover = std::make_shared<NativePopover>(),
      .now_playing = std::make_shared<DesktopNowPlaying>(scripts, runtime.blocking()),
      .ble = std::make_shared<SystemBleService>(),
      .updates = std::make_shared<HelperUpdates>(std::move(updates)),
      .apps = std::make_shared<Catalogue>(
          platform::make_desktop_entry_source(std::string(kDesktopEntryId)),
          platform::make_gio_opener(), IconDrawing{tavrinel_app_icon, tavrinel_free}),
      .volume = std::make_shared<ScriptVolumeControl>(scripts),
      .popover_bridge =
          {
              .popover = nullptr,  // start-up gives it the popover module
              .status = [](platform::Shell& app) -> std::optional<nlohmann::json> {
                auto status = build_status(app);
                if (!status) {
                  return std::nullopt;
                }
                return status_snapshot_object(*status);
              },
              .spawn = {},  // start-up gives it the run time's spawn
              .set_wifi = set_wifi_switch,
              // Empty: start-up reaches the update checks through the managed `UpdateContext`.
              .check_updates_now = {},
              .check_updates_if_stale = {},
              .install_stored_update = {},
          },
      .show_requests = std::move(show_requests),
  };
}

// One helper per user and data folder: the data folder is claimed before anything else, or the
// running helper is asked to show itself. Nothing is claimed when the folder cannot be named;
// start-up then fails on it as before.
InstanceStart claim_this_instance(const platform::ShellConfig& config) {
  const auto data_dir = platform::app_data_dir(config.identifier);
  if (!data_dir) {
    return InstanceStart{};
  }
  return claim_instance(*data_dir);
}

int run() {
  // An interrupt or a termination request quits at every moment of start-up, this one included.
  platform::quit_on_termination_signals();

  // A second start hands over to the running helper and ends here, before it touches the data
  // folder, the keyring, the port or the tray.
  const platform::ShellConfig config = helper_shell_config();
  static const InstanceStart instance = claim_this_instance(config);
  if (!instance.runs) {
    end_process(0);
  }

  // 1. Every panic, in any thread, is appended to the crash log and then printed.
  set_panic_hook(crash_log_hook(print_panic_hook()));

  // The updater's layers read the program and its arguments for the restart after an update now,
  // before any task runs and so before an update can replace them.
  UpdaterSettings update_settings =
      updater_settings_for_this_system(config.updater_pubkey, config.version);
  UpdaterServices updater = updater_services_for_this_process(update_settings, last_words);

  // Right after an update: a new version whose first start died is replaced by the previous one,
  // which starts in its place. A quit at any moment of the first start, before the shell's quit
  // is in place too, is no death.
  static const auto after_update = std::make_shared<StartAfterUpdate>(updater, config.version);
  platform::quit_before_the_shell_with([] { after_update->quitting(); });
  after_update->begin();

  // The asynchronous run time; it lives until the process ends.
  static rt::Runtime runtime;
  static StartupServices services = make_services(
      runtime, std::move(update_settings), std::move(updater), after_update, instance.requests);

  // 2. The shell builder with its plug-ins, state and handlers, in order.
  platform::ShellBuilder builder;
  builder.plugin(platform::Plugin::Panels)
      .plugin(platform::Plugin::WindowPositioner)
      .plugin(platform::Plugin::Notifications)
      .plugin(platform::Plugin::Updater);
  services.updates->manage_initial_state(builder);
  builder.plugin(platform::Plugin::LoginItem)
      .setup([](std::shared_ptr<platform::Shell> app) { return setup_app(app, services); })
      .on_window_event(on_window_event)
      .invoke_handler(
          command_router({.spawn = [](rt::Task<void> task) { runtime.spawn(std::move(task)); }}))
      // Every crash-log entry is written and closed when it happens, so quitting leaves only the
      // waiting saves, the borrowed keycodes, a first start after an update, which did not fail
      // by being quit, and the keyring's unlock prompt, which no password may answer once the
      // helper has gone; the shell flushes the streams after this.
      .before_exit([] {
        last_words();
        after_update->quitting();
        platform::withdraw_key_store_prompts();
      });

  // 3. The generated context, built on a thread with an 8 MiB stack.
  platform::ShellContext context = build_shell_context();

  // 4. The shell's loop on this thread, until the helper quits.
  auto ran = platform::run_gtk_shell(std::move(builder), std::move(context));
  panic("failed to start Tavrinel helper: " + ran.error().message);
}

}  // namespace
}  // namespace tavrinel

int main(int argc, char** argv) {
  // The update runs a new version this way before it swaps it in: it says its version and ends,
  // touching nothing.
  if (argc == 2 && std::string_view(argv[1]) == "--version") {
    std::cout << tavrinel::kProgramName << ' ' << tavrinel::kAppVersion << std::endl;
    return 0;
  }
  try {
    return tavrinel::run();
  } catch (...) {
    tavrinel::report_escaped_exception(std::current_exception());
    tavrinel::end_process(101);
  }
}
