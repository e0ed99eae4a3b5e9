#pragma once

// Update checks and installation: the managed state `Updates`, the periodic check, the checks
// that opening the interface and the user's request start, and the installation of a found
// update followed by a restart. The updater does the transfers, reads the feed, checks the
// package's minisign signature, unpacks it and swaps the bundle, through the layers in
// `UpdaterServices`.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/archive/archive.h"
#include "platform/bundle_installer/bundle_installer.h"
#include "platform/http/http_client.h"
#include "platform/restarter/restarter.h"
#include "src/result.h"
#include "src/runtime/runtime.h"
#include "src/runtime/task.h"

namespace tavrinel {

inline constexpr std::string_view kUpdateCheckFailedLine = "update check failed: ";
inline constexpr std::string_view kUpdateInstallFailedLine = "update install failed: ";
inline constexpr std::string_view kNoUpdateAvailableText = "No update available";
inline constexpr std::string_view kNoValidReleaseText =
    "Could not fetch a valid release JSON from the remote";
inline constexpr std::string_view kFeedPathTemplate = "/updates/{{target}}.json";

// The periodic check: the first after 15 s, then a look every 300 s, asking the feed when the
// last check of any kind is 3600 s old. Opening the interface asks when it is 600 s old.
inline constexpr std::chrono::seconds kFirstCheckDelay{15};
inline constexpr std::chrono::seconds kCheckInterval{300};
inline constexpr std::uint64_t kPeriodicCheckAge = 3600;
inline constexpr std::uint64_t kStaleCheckAge = 600;

using WallTime = std::chrono::system_clock::time_point;

// The wall clock of update-check times and the sleeps of the periodic loop. The system one reads
// the real-time clock and sleeps on the run time's timers; tests drive a manual one.
class UpdateClock {
 public:
  virtual ~UpdateClock() = default;
  virtual WallTime wall_now() const = 0;
  virtual rt::Task<void> sleep_for(std::chrono::milliseconds duration) = 0;
};

std::shared_ptr<UpdateClock> system_update_clock();

// The age of `stored` at `now` in whole seconds, the fraction dropped; nothing when the clock
// stands before it.
std::optional<std::uint64_t> age_in_seconds(WallTime stored, WallTime now);

inline constexpr std::size_t kPackageMaxBytes = std::size_t{256} << 20;

// Time and size limits of the transfers, so that no check or download can hang, and of what a
// package may unpack to, so that no package can fill the disk.
struct UpdateLimits {
  std::chrono::milliseconds connect{10'000};
  std::chrono::milliseconds feed_total{30'000};
  std::chrono::milliseconds package_total{600'000};
  std::size_t feed_max_bytes = std::size_t{1} << 20;
  std::size_t package_max_bytes = kPackageMaxBytes;
  // Four times the package's own limit, in at most 10,000 files, folders and links.
  platform::UnpackLimits unpacked{.max_bytes = 4 * std::uint64_t{kPackageMaxBytes},
                                  .max_entries = 10'000};
};

// The updater's settings: the public key and the version come from the shell configuration.
struct UpdaterSettings {
  // The base64 text of the two-line text form of a minisign public key (152 characters).
  std::string public_key;
  // The running application's version; only newer releases are offered.
  std::string current_version;
  // What "{{target}}" and "{{arch}}" become in the feed address.
  std::string target;
  std::string arch;
  // The feed's "platforms" keys to take, in order of preference.
  std::vector<std::string> platform_keys;
  UpdateLimits limits;

  // This machine's platform key, "<target>-<arch>": the one a package must be signed for.
  std::string machine_platform_key() const { return target + "-" + arch; }
};

// Target "linux", the machine's architecture, and the platform key "linux-<arch>".
UpdaterSettings updater_settings_for_this_system(std::string public_key,
                                                 std::string current_version);

// The program's name, as release signatures and the install marker name it.
inline constexpr std::string_view kProgramName = "tavrinel-helper";

// The trusted comment of a release's minisign signature: "tavrinel-helper <version> <platform
// key>", for example "tavrinel-helper 1.2.0 linux-x86_64". The feed's own "version" is covered
// by no signature; this comment is, so a package installs only under the version and platform it
// was signed for.
std::string release_trusted_comment(std::string_view version, std::string_view platform_key);

// The marker file at the root of the release package's folder: only a folder that holds it, with
// this text, is an install folder that updates may replace.
inline constexpr std::string_view kInstallMarkerName = "tavrinel-helper.install";
std::string install_marker_text(std::string_view platform_key);

// One update that the feed offered: what the status record shows (version, notes) and what the
// installation needs.
struct UpdateRecord {
  std::string version;
  std::string current_version;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  std::string platform_key;  // the "platforms" key taken; empty for a top-level url
  std::string url;
  std::string signature;
};

// Reads the release of a 2xx feed response: an update newer than the running version, nothing
// when it offers nothing newer, or the error. A byte-order mark or a NUL byte refuses the text.
Result<std::optional<UpdateRecord>> read_release(std::span<const std::uint8_t> body,
                                                 const UpdaterSettings& settings);

// The operating-system layers the updater works through.
struct UpdaterServices {
  std::shared_ptr<platform::HttpClient> http;
  std::shared_ptr<platform::ArchiveUnpacker> archive;
  std::shared_ptr<platform::BundleInstaller> installer;
  std::shared_ptr<platform::Restarter> restarter;
};

// The updater for one check or installation.
class Updater {
 public:
  Updater(UpdaterSettings settings, UpdaterServices services);

  // Makes `feed_url` the only feed address; refuses an address that is not https.
  Result<void> set_feed(std::string_view feed_url);

  // One request for the feed: an update newer than the running version, none, or the error.
  rt::Task<Result<std::optional<UpdateRecord>>> check(rt::BlockingPool& pool) const;

  // Refuses at once when the installed bundle may not be replaced; otherwise downloads the package
  // whole, checks its signature against the public key and its trusted comment against the
  // record and this machine, unpacks it beside the installed bundle, checks its program and swaps
  // it in.
  rt::Task<Result<void>> download_and_install(UpdateRecord record, rt::BlockingPool& pool) const;

 private:
  UpdaterSettings settings_;
  UpdaterServices services_;
  std::string feed_url_;
};

enum class UpdateCheckState : std::uint8_t { Checking, Latest, Failed, None };

// The status of the most recent check the user asked for. None always has no time; the others
// always have the moment they were written.
struct UpdateCheck {
  UpdateCheckState state = UpdateCheckState::None;
  std::optional<WallTime> at;
};

// The managed state of updates: one per process, never dropped. Each member has a lock of its
// own, taken for one read or write; no code holds two.
class Updates {
 public:
  // The moment the most recent check of any kind began.
  std::optional<WallTime> last_check() const;
  void set_last_check(WallTime at);

  // What the most recent check that ended without error offered.
  std::optional<UpdateRecord> found() const;
  void set_found(std::optional<UpdateRecord> record);

  UpdateCheck check() const;
  void set_check(UpdateCheck check);

  // Whether an installation is under way.
  bool installing() const { return installing_.load(); }
  // Why the last installation failed, until the next one starts or a check replaces the update:
  // the update row shows it.
  std::optional<std::string> install_error() const;
  void set_install_error(std::optional<std::string> error);
  // Sets the flag and says whether it was set already.
  bool begin_installing() { return installing_.exchange(true); }
  void end_installing() { installing_.store(false); }

 private:
  mutable std::mutex last_check_mutex_;
  std::optional<WallTime> last_check_;
  mutable std::mutex found_mutex_;
  std::optional<UpdateRecord> found_;
  mutable std::mutex check_mutex_;
  UpdateCheck check_;
  std::atomic<bool> installing_{false};
  mutable std::mutex install_error_mutex_;
  std::optional<std::string> install_error_;
};

// What the update operations reach through the application handle. Built once at start-up.
struct UpdateContext {
  std::shared_ptr<Updates> updates;
  UpdaterSettings settings;
  UpdaterServices services;
  // The pairing site's base address; the feed address is built on it.
  std::function<std::string()> site_url;
  std::shared_ptr<UpdateClock> clock = system_update_clock();
  // Where the detached tasks start and the transfers block; outlives every task.
  rt::Runtime* runtime = nullptr;
};

using UpdateHandle = std::shared_ptr<const UpdateContext>;

// The periodic check; never ends. Started once at start-up.
rt::Task<void> update_check_loop(UpdateHandle app);

// Whether the last check is missing, lies in the future, or is at least `min_age_seconds` old.
bool update_check_due(const UpdateContext& app, std::uint64_t min_age_seconds);

// Starts a check that drops its outcome when the last one is 600 s old or older.
void check_updates_if_stale(UpdateHandle app);

// Marks the user's check as running and starts it; its end is recorded as latest, failed or none.
void check_updates_now(UpdateHandle app);

// One check: records its start, asks the feed and stores what it offers. The result is whether
// an update was found.
rt::Task<Result<bool>> run_update_check(UpdateHandle app);

// Installs the stored update and restarts; a second installation while one runs succeeds at once
// without doing anything. After a successful installation it does not return; when the new
// program cannot be started, the previous bundle is put back. A failure is also written to
// standard error.
rt::Task<Result<void>> install_stored_update(UpdateHandle app);

}  // namespace tavrinel
