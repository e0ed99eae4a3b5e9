/*
 * One `FakeShell` object is the shell and its four plug-in interfaces at once, and it shares a
 * single log with the windows it owns, so lines from all of them stand in call order. A test adds
 * the windows and sets the answer fields first, since an unknown label gives a null window, then
 * runs the code and reads the log and the recorded fields.
 */
#pragma once

// A test double of the shell: windows that remember what was asked of them, plug-ins that record
// their calls and can be told to fail, `run_on_main` that runs at once, and `exit` that records
// the status instead of ending the process. One log line per call, in order.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/shell/shell.h"

namespace tavrinel::platform {

// The ordered record of calls. The lock lets several threads add lines, though the plain fields of
// the fakes have no such guard.
class FakeShellLog {
 public:
  void add(std::string line) {
    std::lock_guard lock(mutex_);
    lines_.push_back(std::move(line));
  }
  // Hands out a copy, so the caller can go through it while other threads still add lines.
  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

class FakeWindow final : public ShellWindow {
 public:
  FakeWindow(std::string label, std::shared_ptr<FakeShellLog> log)
      : label_(std::move(label)), log_(std::move(log)) {}

  const std::string& label() const override { return label_; }
  Result<bool> is_visible() const override;
  Result<void> show() override;
  Result<void> hide() override;
  // Has no result to report an error with, so it logs without looking at `fail`.
  void load_page() override { log_->add("window " + label_ + ": load page"); }
  Result<void> focus() override;
  Result<void> move_to(std::int32_t x, std::int32_t y) override;
  Result<void> set_inner_size(double width, double height) override;
  // The last place moved to; an error before the first move.
  Result<std::pair<std::int32_t, std::int32_t>> outer_position() const override;
  // The size, the scale and the current monitor come straight from the fields, whatever `fail`
  // says, and leave no log line.
  Result<PixelSize> outer_size() const override { return size; }
  Result<double> scale_factor() const override { return scale; }
  Result<std::optional<Monitor>> monitor_at(double x, double y) const override;
  Result<Monitor> current_monitor() const override { return monitor; }

  bool visible = false;
  bool fail = false;  // every operation fails
  // Empty until a move succeeds; a failed move keeps the previous place.
  std::optional<std::pair<std::int32_t, std::int32_t>> position;
  // Physical pixels: at the scale of 2.0 below, 360 by 620 logical ones.
  PixelSize size{720, 1240};
  double scale = 2.0;
  Monitor monitor{{0, 0, 3840, 2160}, {0, 64, 3840, 2096}, 2.0};

 private:
  Result<void> step(const std::string& what);

  std::string label_;
  std::shared_ptr<FakeShellLog> log_;
};

class FakeShell final : public Shell,
                        public PanelManager,
                        public WindowPositioner,
                        public Notifier,
                        public LegacyLoginItem {
 public:
  explicit FakeShell(ShellConfig config = {});

  // Shell
  bool run_on_main(MainJob job) override;
  const ShellConfig& config() const override { return config_; }
  ShellWindow* window(std::string_view label) override;
  void set_accessory_policy() override { log_->add("shell: accessory policy"); }
  Result<std::filesystem::path> app_data_dir() const override;
  // Unlike the GTK shell, the fake does not check that a plug-in was registered before handing it
  // out.
  PanelManager& panels() override { return *this; }
  WindowPositioner& positioner() override { return *this; }
  Notifier& notifier() override { return *this; }
  LegacyLoginItem& login_item() override { return *this; }
  Result<void> create_status_item(StatusItemOptions options) override;
  void exit(int status) override;

  // PanelManager
  Result<void> make_panel(ShellWindow& window, std::function<void()> on_resign_key) override;
  ShellWindow* panel(std::string_view label) override;
  Result<void> show_panel(std::string_view label) override;
  // WindowPositioner
  void set_tray_rect(std::optional<PixelRect> rect) override;
  Result<void> move_top_right(ShellWindow& window) override;
  // Notifier
  Result<void> notify(std::string_view tag, std::string_view title, std::string_view body) override;
  void withdraw(std::string_view tag) override;
  // LegacyLoginItem
  Result<bool> is_enabled() override;
  Result<void> disable() override;

  FakeWindow& add_window(const std::string& label);
  std::vector<std::string> log() const { return log_->lines(); }
  // For other objects that should write to the same log, so their lines fall in order among the
  // shell's.
  const std::shared_ptr<FakeShellLog>& log_sink() const { return log_; }

  // What the fake answers.
  std::optional<std::filesystem::path> data_dir;  // nothing: the resolver fails
  // Stops `make_panel` only; `show_panel` fails when the label is no panel or its window fails.
  bool fail_panel = false;
  bool fail_notify = false;
  bool fail_status_item = false;
  // What `is_enabled` answers; a successful `disable` clears it.
  bool legacy_enabled = false;
  // Separate from the flag for `disable`, so the entry can be readable and yet refuse removal.
  bool fail_legacy_read = false;
  bool fail_legacy_disable = false;

  // What the application did.
  std::optional<int> exit_status;
  std::optional<StatusItemOptions> status_item;
  std::optional<PixelRect> tray_rect;
  // The callback of the last panel made. The fake does not run it itself: a test calls it to act
  // out the panel's loss of focus.
  std::function<void()> panel_resign_key;
  // Title and body of each notification that succeeded; `withdraw` removes nothing from here.
  std::vector<std::pair<std::string, std::string>> notifications;

 private:
  ShellConfig config_;
  std::shared_ptr<FakeShellLog> log_ = std::make_shared<FakeShellLog>();
  // `std::less<>` lets a `string_view` label be looked up without building a string. The windows
  // live behind pointers, so their addresses hold while the map grows.
  std::map<std::string, std::unique_ptr<FakeWindow>, std::less<>> windows_;
  // Borrowed pointers, entered by `make_panel`; the windows belong to their owner.
  std::map<std::string, ShellWindow*, std::less<>> panels_;
};

}  // namespace tavrinel::platform
