#pragma once

// What the program hands the shell before it runs: the plug-ins, the managed state registered
// on the builder, the setup step, the window-event handler and the command router.

#include <functional>
#include <memory>
#include <vector>

#include "platform/shell/shell.h"

namespace tavrinel::platform {

enum class Plugin { Panels, WindowPositioner, Notifications, Updater, LoginItem };

using SetupStep = std::function<Result<void>(std::shared_ptr<Shell>)>;
using WindowEventHandler = std::function<void(ShellWindow&, WindowEvent)>;

// The generated context: the configuration with the embedded front end, fixed before the loop.
struct ShellContext {
  ShellConfig config;
};

class ShellBuilder {
 public:
  ShellBuilder& plugin(Plugin plugin) {
    plugins_.push_back(plugin);
    return *this;
  }
  template <class T>
  ShellBuilder& manage(std::shared_ptr<T> value) {
    registrations_.push_back([value](Shell& shell) { shell.manage(value); });
    return *this;
  }
  ShellBuilder& setup(SetupStep step) {
    setup_ = std::move(step);
    return *this;
  }
  ShellBuilder& on_window_event(WindowEventHandler handler) {
    on_window_event_ = std::move(handler);
    return *this;
  }
  ShellBuilder& invoke_handler(CommandHandler handler) {
    invoke_ = std::move(handler);
    return *this;
  }
  // Runs on the main thread right before the shell ends the process or starts it again: what no
  // destructor will do, since the process ends without static destruction.
  ShellBuilder& before_exit(std::function<void()> hook) {
    before_exit_ = std::move(hook);
    return *this;
  }

  const std::vector<Plugin>& plugins() const { return plugins_; }
  bool has_plugin(Plugin plugin) const {
    for (Plugin p : plugins_) {
      if (p == plugin) {
        return true;
      }
    }
    return false;
  }
  // Registers the builder's managed state on the shell, in the order it was given.
  void register_states(Shell& shell) const {
    for (const auto& registration : registrations_) {
      registration(shell);
    }
  }
  const SetupStep& setup_step() const { return setup_; }
  const WindowEventHandler& window_event_handler() const { return on_window_event_; }
  const CommandHandler& command_handler() const { return invoke_; }
  const std::function<void()>& before_exit_hook() const { return before_exit_; }

 private:
  std::vector<Plugin> plugins_;
  std::vector<std::function<void(Shell&)>> registrations_;
  SetupStep setup_;
  WindowEventHandler on_window_event_;
  CommandHandler invoke_;
  std::function<void()> before_exit_;
};

// Runs the setup step once the loop has started. A step that returns an error panics with its
// text; any panic ends the process with status 101 after the panic hook has run, so the helper
// never runs half set up.
void run_setup_or_end(const SetupStep& step, std::shared_ptr<Shell> shell);

}  // namespace tavrinel::platform
