#pragma once

// Stand-ins for the services that sessions call, for tests: the shell's application handle, the
// application catalogue and the volume control. Each records what it was asked, thread-safely
// (the catalogue and volume jobs run on the blocking pool), and the catalogue can be made to
// stall so a test sees a job that does not complete.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/app_handle.h"
#include "src/apps.h"
#include "src/media.h"

namespace tavrinel::test {

// How long a test waits for something that should come at once before it gives up: a guard
// against a hanging test, never a measure of speed.
inline constexpr std::chrono::seconds kHangGuard{60};

class FakeAppHandle final : public AppHandle {
 public:
  explicit FakeAppHandle(std::string version = "1.0.0") : version_(std::move(version)) {}

  std::string version() const override { return version_; }
  void show_popover() override;
  void notify_pair_request(std::string_view id, std::string_view name) override;
  void withdraw_pair_request(std::string_view id) override;

  int popovers_shown() const;
  std::vector<std::string> notified_names() const;
  // The request ids notified, and withdrawn, in order.
  std::vector<std::string> notified_ids() const;
  std::vector<std::string> withdrawn_ids() const;

 private:
  const std::string version_;
  mutable std::mutex mutex_;
  int popovers_ = 0;
  std::vector<std::string> notified_;
  std::vector<std::string> notified_ids_;
  std::vector<std::string> withdrawn_;
};

class FakeAppCatalogue final : public AppCatalogue {
 public:
  // `open_app` opens every listed id and answers `Unknown` for the others; `open_url` opens
  // everything unless told otherwise; `fetch_app_icon` gives the icon set for the id.
  explicit FakeAppCatalogue(std::vector<AppEntry> entries = {});

  std::vector<AppEntry> list_apps_task() override;
  std::optional<OpenReason> open_app(std::string_view id) override;
  std::optional<OpenReason> open_url(std::string_view u) override;
  std::optional<std::string> fetch_app_icon(std::string_view id) override;

  void set_entries(std::vector<AppEntry> entries);
  void set_url_result(std::optional<OpenReason> why);
  void set_icon(std::string id, std::optional<std::string> png);

  // While stalled, every job blocks until `release` (or the catalogue goes).
  void stall();
  void release();
  // Blocks until `count` jobs have started (a job that stalls has started); false when they
  // did not.
  bool wait_for_jobs(int count);

  std::vector<std::string> opened_ids() const;
  std::vector<std::string> opened_urls() const;
  std::vector<std::string> icon_requests() const;
  int jobs_started() const;

 private:
  // Counts the job and waits while stalled.
  void begin_job();

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<AppEntry> entries_;
  std::optional<OpenReason> url_result_;
  std::map<std::string, std::optional<std::string>, std::less<>> icons_;
  bool stalled_ = false;
  int jobs_ = 0;
  std::vector<std::string> opened_ids_;
  std::vector<std::string> opened_urls_;
  std::vector<std::string> icon_requests_;
};

class FakeVolumeControl final : public VolumeControl {
 public:
  void set_output_volume(std::uint8_t volume) override;

  // Blocks until `count` volumes have been set (a setting that stalls counts), then gives those
  // set so far in order.
  std::vector<std::uint8_t> wait_for_volumes(std::size_t count);
  // While stalled, every setting blocks until `release` (as a hung sound server would).
  void stall();
  void release();

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::uint8_t> volumes_;
  bool stalled_ = false;
};

}  // namespace tavrinel::test
