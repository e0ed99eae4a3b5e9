#pragma once

// The application shell: the main loop with `run_on_main`, managed state by type, windows by
// label, the path resolver, exit, and the plug-ins the helper uses (panels, window
// positions, notifications, the legacy login item, the status item). The GTK implementation
// drives real windows and a web view; the fake records what the application asked for.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/main_thread/main_thread.h"
#include "platform/shell/geometry.h"
#include "platform/shell/managed_state.h"
#include "platform/shell/shell_config.h"
#include "platform/tray/status_item.h"
#include "src/result.h"

namespace tavrinel::platform {

// One monitor: its whole frame and the part that panels and docks leave free.
struct Monitor {
  PixelRect frame;
  PixelRect work_area;
  double scale = 1.0;
  bool operator==(const Monitor&) const = default;
};

enum class WindowEvent { CloseRequested, FocusLost };

// One window of the shell, found by its label. Every operation runs on the main thread.
class ShellWindow {
 public:
  virtual ~ShellWindow() = default;

  virtual const std::string& label() const = 0;
  virtual Result<bool> is_visible() const = 0;
  virtual Result<void> show() = 0;
  virtual Result<void> hide() = 0;
  // A window's web page loads, and so starts the web processes, when the window is first shown;
  // this loads it now (once), so that the first showing finds it ready.
  virtual void load_page() = 0;
  // Raises the window and gives it the keyboard focus.
  virtual Result<void> focus() = 0;
  // Moves the window's outer frame to this physical position.
  virtual Result<void> move_to(std::int32_t x, std::int32_t y) = 0;
  // The outer frame's top-left corner, physical pixels.
  virtual Result<std::pair<std::int32_t, std::int32_t>> outer_position() const = 0;
  // The inner size in logical points.
  virtual Result<void> set_inner_size(double width, double height) = 0;
  virtual Result<PixelSize> outer_size() const = 0;
  virtual Result<double> scale_factor() const = 0;
  // The monitor that holds this physical point; nothing when no monitor does.
  virtual Result<std::optional<Monitor>> monitor_at(double x, double y) const = 0;
  // The monitor the window is on.
  virtual Result<Monitor> current_monitor() const = 0;
};

// The panel plug-in: turns a window into a floating panel that stays above other windows, on
// every workspace, out of the task bar, and keeps the panels by label. Once a window is a panel,
// its close requests and focus changes go to the panel's own handler instead of the shell's
// window-event handler.
class PanelManager {
 public:
  virtual ~PanelManager() = default;
  // `on_resign_key` runs (on the main thread) whenever the panel loses the keyboard focus.
  virtual Result<void> make_panel(ShellWindow& window, std::function<void()> on_resign_key) = 0;
  virtual ShellWindow* panel(std::string_view label) = 0;
  // Brings the panel to the front as the key window.
  virtual Result<void> show_panel(std::string_view label) = 0;
};

// The window-positioner plug-in: the status icon's last frame and corner placement.
class WindowPositioner {
 public:
  virtual ~WindowPositioner() = default;
  virtual void set_tray_rect(std::optional<PixelRect> rect) = 0;
  // Puts the window in the top-right corner of the monitor it is on.
  virtual Result<void> move_top_right(ShellWindow& window) = 0;
};

// The notification plug-in (on Linux, the notification server on the session bus).
class Notifier {
 public:
  virtual ~Notifier() = default;
  // A non-empty `tag` names the notification for `withdraw`.
  virtual Result<void> notify(std::string_view tag, std::string_view title,
                              std::string_view body) = 0;
  // Closes the notification posted under `tag` once what it asks about is gone; nothing for an
  // unknown tag.
  virtual void withdraw(std::string_view tag) = 0;
};

// The shell's own login-item plug-in. Its entry is a legacy autostart file that only the
// start-up migration reads and removes; the helper registers itself as the popover module's
// login item, which the page's login-item calls switch too.
class LegacyLoginItem {
 public:
  virtual ~LegacyLoginItem() = default;
  virtual Result<bool> is_enabled() = 0;
  virtual Result<void> disable() = 0;
};

class Shell;

// A call of the page's script object that reached the application's command router.
struct Invocation {
  // The application handle of the calling page.
  std::shared_ptr<Shell> app;
  std::string command;
  std::string args_json;
  std::string window;
  // Answers the page once: ok with a JSON value, or an error text.
  std::function<void(bool ok, std::string json_or_error)> reply;
};

using CommandHandler = std::function<void(Invocation)>;

// The application handle as the helper sees the shell. Shared: clones are copies of the
// shared pointer. `run_on_main` runs the job at once on the main thread, else posts it in order.
class Shell : public MainThread {
 public:
  ~Shell() override = default;

  ManagedState& states() { return states_; }
  template <class T>
  void manage(std::shared_ptr<T> value) {
    states_.manage(std::move(value));
  }
  template <class T>
  std::shared_ptr<T> try_state() const {
    return states_.try_get<T>();
  }
  // Panics with the type's name when no value of this type was registered.
  template <class T>
  T& state() const {
    return states_.get<T>();
  }

  virtual const ShellConfig& config() const = 0;
  // The window with this label, or null.
  virtual ShellWindow* window(std::string_view label) = 0;
  // No dock entry or task-bar button of its own.
  virtual void set_accessory_policy() = 0;
  // The application data folder ($XDG_DATA_HOME/<identifier>).
  virtual Result<std::filesystem::path> app_data_dir() const = 0;

  virtual PanelManager& panels() = 0;
  virtual WindowPositioner& positioner() = 0;
  virtual Notifier& notifier() = 0;
  virtual LegacyLoginItem& login_item() = 0;
  // Makes the status-bar item; the shell keeps it for the life of the process.
  virtual Result<void> create_status_item(StatusItemOptions options) = 0;

  // Ends the process with this status: the main loop stops and the process exits from it. When
  // the loop cannot be reached, the process ends at once with the same status.
  virtual void exit(int status) = 0;

 private:
  ManagedState states_;
};

}  // namespace tavrinel::platform
