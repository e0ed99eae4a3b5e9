// Tavrinel Helper: start-up. Each step's work lives in its component; this is the list of steps.

#include "platform/accessibility/accessibility_platform.h"
#include "platform/host_name/host_name.h"
#include "platform/net_interfaces/net_interfaces.h"
#include "platform/shell/gtk_shell.h"
#include "src/accessibility.h"
#include "src/commands.h"
#include "src/crash_log.h"
#include "src/input_x11.h"
#include "src/runtime/runtime.h"
#include "src/server.h"
#include "src/stand_ins.h"
#include "src/startup.h"

namespace tavrinel {
namespace {

// The services of the setup step: the real layers where they exist, stand-ins for the rest.
StartupServices make_services(rt::Runtime& runtime) {
  StandIns stand_ins = make_stand_ins();
  auto accessibility_layer =
      std::make_shared<Accessibility>(platform::make_x11_accessibility_platform());
  install_accessibility(accessibility_layer);
  return StartupServices{
      .host_names = platform::make_system_host_name_source(),
      .interfaces = platform::list_interface_addresses,
      .accessibility = accessibility_layer,
      .key_store = platform::make_secret_service_store,
      .input_platform =
          [](std::shared_ptr<platform::MainThread> main_thread) {
            return make_x11_input_platform("", std::move(main_thread));
          },
      .start_input_thread = start_input_thread,
      .spawn = [&runtime](std::string_view,
                          rt::Task<void> task) { runtime.spawn(std::move(task)); },
      .listener =
          [](std::shared_ptr<const SessionContext> ctx) { return run_listener(std::move(ctx)); },
      .blocking = &runtime.blocking(),
      .discovery = stand_ins.discovery,
      .popover = stand_ins.popover,
      .now_playing = stand_ins.now_playing,
      .ble = stand_ins.ble,
      .updates = stand_ins.updates,
      .apps = stand_ins.apps,
      .volume = stand_ins.volume,
  };
}

int run() {
  // 1. Every panic, in any thread, is appended to the crash log and then printed.
  set_panic_hook(crash_log_hook(print_panic_hook()));

  // The asynchronous run time; it lives until the process ends.
  static rt::Runtime runtime;
  static StartupServices services = make_services(runtime);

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
          command_router({.spawn = [](rt::Task<void> task) { runtime.spawn(std::move(task)); }}));

  // 3. The generated context, built on a thread with an 8 MiB stack.
  platform::ShellContext context = build_shell_context();

  // 4. The shell's loop on this thread, until the helper quits.
  auto ran = platform::run_gtk_shell(std::move(builder), std::move(context));
  panic("failed to start Tavrinel helper: " + ran.error().message);
}

}  // namespace
}  // namespace tavrinel

int main() {
  try {
    return tavrinel::run();
  } catch (...) {
    tavrinel::report_escaped_exception(std::current_exception());
    tavrinel::end_process(101);
  }
}
