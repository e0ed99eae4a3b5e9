/*
 * Carries out the fake's calls in memory. A call that can be told to fail and is logged writes its
 * line first, then looks at its flag, and only then changes the recorded state, so a failed
 * attempt shows in the log but leaves the state as it was. Calls the shell passes on to a window
 * add that window's own lines after the shell's.
 */
#include "platform/shell/fake_shell.h"

namespace tavrinel::platform {

// The common path of the window's fallible actions: `what` becomes both the log line, such as
// "window main: show", and the error text, "show failed".
Result<void> FakeWindow::step(const std::string& what) {
  log_->add("window " + label_ + ": " + what);
  if (fail) {
    return make_error(what + " failed");
  }
  return {};
}

Result<bool> FakeWindow::is_visible() const {
  if (fail) {
    return make_error("is_visible failed");
  }
  return visible;
}

Result<void> FakeWindow::show() {
  auto done = step("show");
  if (done) {
    visible = true;
  }
  return done;
}

Result<void> FakeWindow::hide() {
  auto done = step("hide");
  if (done) {
    visible = false;
  }
  return done;
}

Result<void> FakeWindow::focus() {
  return step("focus");
}

Result<void> FakeWindow::move_to(std::int32_t x, std::int32_t y) {
  auto done = step("move " + std::to_string(x) + "," + std::to_string(y));
  if (done) {
    position = {x, y};
  }
  return done;
}

Result<std::pair<std::int32_t, std::int32_t>> FakeWindow::outer_position() const {
  if (fail || !position) {
    return make_error("no position");
  }
  return *position;
}

// Leaves `size` alone, so `outer_size` keeps answering what was set there. The log shows six
// decimals: 360 by 620 reads "size 360.000000x620.000000".
Result<void> FakeWindow::set_inner_size(double width, double height) {
  return step("size " + std::to_string(width) + "x" + std::to_string(height));
}

Result<std::optional<Monitor>> FakeWindow::monitor_at(double x, double y) const {
  if (fail) {
    return make_error("monitor lookup failed");
  }
  const auto& f = monitor.frame;
  // The right and bottom edges are outside: in a frame at x 0 and 3840 wide, 3839 is a hit and
  // 3840 is not.
  if (x >= f.x && x < f.x + f.width && y >= f.y && y < f.y + f.height) {
    return std::optional<Monitor>(monitor);
  }
  // A point off the monitor is a success with an empty value, distinct from the failed lookup
  // above.
  return std::optional<Monitor>();
}

FakeShell::FakeShell(ShellConfig config) : config_(std::move(config)) {}

// The job has finished when this returns, on whichever thread called.
bool FakeShell::run_on_main(MainJob job) {
  job();
  return true;
}

ShellWindow* FakeShell::window(std::string_view label) {
  const auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second.get();
}

// The shell owns the window. Adding the same label again destroys the earlier one, and references
// to it end there.
FakeWindow& FakeShell::add_window(const std::string& label) {
  auto& slot = windows_[label];
  slot = std::make_unique<FakeWindow>(label, log_);
  return *slot;
}

Result<std::filesystem::path> FakeShell::app_data_dir() const {
  if (!data_dir) {
    return make_error("no home folder");
  }
  return *data_dir;
}

Result<void> FakeShell::create_status_item(StatusItemOptions options) {
  log_->add("shell: status item " + options.id);
  if (fail_status_item) {
    return make_error("no status bar");
  }
  status_item = std::move(options);
  return {};
}

// Returns to the caller, so code after an exit goes on running; a second call overwrites the
// status.
void FakeShell::exit(int status) {
  log_->add("shell: exit " + std::to_string(status));
  exit_status = status;
}

Result<void> FakeShell::make_panel(ShellWindow& window, std::function<void()> on_resign_key) {
  log_->add("panels: make panel " + window.label());
  if (fail_panel) {
    return make_error("the native window cannot be reached");
  }
  panels_[window.label()] = &window;
  panel_resign_key = std::move(on_resign_key);
  return {};
}

ShellWindow* FakeShell::panel(std::string_view label) {
  const auto it = panels_.find(label);
  return it == panels_.end() ? nullptr : it->second;
}

Result<void> FakeShell::show_panel(std::string_view label) {
  log_->add("panels: show " + std::string(label));
  ShellWindow* w = panel(label);
  if (w == nullptr) {
    return make_error("no panel");
  }
  // One `fail` flag covers both steps of a `FakeWindow`, so a failed show still reaches the
  // caller, as "focus failed".
  static_cast<void>(w->show());
  return w->focus();
}

void FakeShell::set_tray_rect(std::optional<PixelRect> rect) {
  log_->add("positioner: tray rect");
  tray_rect = rect;
}

Result<void> FakeShell::move_top_right(ShellWindow& window) {
  log_->add("positioner: top right " + window.label());
  auto monitor = window.current_monitor();
  auto size = window.outer_size();
  if (!monitor || !size) {
    return make_error("no monitor");
  }
  // The right edge less the window's width: 0 + 3840 - 720 moves it to x 3120.
  return window.move_to(
      static_cast<std::int32_t>(monitor->frame.x + monitor->frame.width - size->width),
      static_cast<std::int32_t>(monitor->frame.y));
}

Result<void> FakeShell::notify(std::string_view tag, std::string_view title,
                               std::string_view body) {
  // The tag is not recorded here; only `withdraw` logs one.
  static_cast<void>(tag);
  log_->add("notifier: " + std::string(title));
  if (fail_notify) {
    return make_error("no notification server");
  }
  notifications.emplace_back(title, body);
  return {};
}

void FakeShell::withdraw(std::string_view tag) {
  log_->add("notifier: withdraw " + std::string(tag));
}

Result<bool> FakeShell::is_enabled() {
  log_->add("login item: is enabled");
  if (fail_legacy_read) {
    return make_error("the entry cannot be read");
  }
  return legacy_enabled;
}

Result<void> FakeShell::disable() {
  log_->add("login item: disable");
  if (fail_legacy_disable) {
    return make_error("cannot remove the entry");
  }
  legacy_enabled = false;
  return {};
}

}  // namespace tavrinel::platform
