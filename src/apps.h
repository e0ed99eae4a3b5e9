#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/applications/applications.h"
#include "src/messages.h"
#include "src/runtime/blocking.h"
#include "src/runtime/clock.h"

namespace tavrinel {

// One installed application. Only `id` and `name` reach a phone; the path stays here.
struct AppEntry {
  std::string id;    // 12 URL-safe base64 characters derived from the path
  std::string name;  // the bundle's name without ".app", at most 60 characters
  std::string path;  // the bundle's full path
  bool operator==(const AppEntry&) const = default;
};

// The blocking jobs of the application catalogue. Each may block on the file system or on a
// child process, so sessions run them on the blocking pool; several may run at once, from
// several sessions, and must be safe to call concurrently.
class AppCatalogue {
 public:
  virtual ~AppCatalogue() = default;

  // The catalogue for the "apps" reply: sorted by name, at most 500 entries.
  virtual std::vector<AppEntry> list_apps_task() = 0;

  // Opens the application with this id. Nothing when it was opened, else `Unknown` (no such
  // application) or `Failed` (the open tool could not be started or reported failure).
  virtual std::optional<OpenReason> open_app(std::string_view id) = 0;

  // Opens a secure web address. Nothing when it was opened, else `BadUrl` or `Failed`.
  virtual std::optional<OpenReason> open_url(std::string_view u) = 0;

  // The application's icon as base64 PNG text, or nothing when it has none or no application
  // has this id.
  virtual std::optional<std::string> fetch_app_icon(std::string_view id) = 0;
};

// The helper's own desktop entry, which the catalogue never lists.
inline constexpr std::string_view kDesktopEntryId = "com.wobrane.tavrinel.helper.desktop";

// The catalogue's limits.
inline constexpr std::size_t kMaxApps = 500;
inline constexpr std::size_t kMaxAppNameLength = 60;       // Unicode scalar values
inline constexpr std::size_t kMaxWebAddressLength = 2000;  // bytes
inline constexpr std::int32_t kAppIconSize = 64;           // pixels
// The listed catalogue is reused while its age in whole seconds is at most this.
inline constexpr std::chrono::seconds kCatalogueFreshFor{29};

// The id of the application at `path`: the URL-safe base64 (no padding) of the first 9 bytes
// of the SHA-256 digest of the path's bytes, 12 characters.
std::string app_id(std::string_view path);

// Adds the bundles of `folder` to `found`: every entry named stem.app (case-sensitive "app",
// non-empty stem) whose stem is valid UTF-8 and is not the helper's own name, by its stem and
// path (invalid UTF-8 in the path replaced); bundles are never looked into. With `descend`,
// every other entry that is a folder (links followed) is scanned once more without descending.
// Unreadable folders and entries are passed over.
void scan_app_folder(const std::filesystem::path& folder, bool descend,
                     std::vector<platform::FoundApplication>& found);

// The Mac's application folders: "/Applications", "/System/Applications" and the home
// folder's "Applications" ($HOME joined with it; without HOME the relative "Applications").
std::vector<std::filesystem::path> app_bundle_roots();

// The bundles of the given roots, each scanned with descend on, followed by the file manager's
// row ("Finder"), whether or not that bundle exists.
class BundleApplicationSource final : public platform::ApplicationSource {
 public:
  explicit BundleApplicationSource(std::vector<std::filesystem::path> roots);
  std::vector<platform::FoundApplication> applications() override;

 private:
  std::vector<std::filesystem::path> roots_;
};

// How the catalogue draws an icon: `tavrinel_app_icon` and `tavrinel_free` in the helper.
struct IconDrawing {
  char* (*draw)(const char* path, std::int32_t size);
  void (*release)(char* icon);
};

// The catalogue of the helper: a list of the source's applications cached for 30 seconds,
// icons cached for the life of the process, and opening through the opener. Every job waits
// for the catalogue lock at most until its own time limit has run out, so one scan stuck on a
// dead mount cannot hold every later job.
class Catalogue final : public AppCatalogue {
 public:
  Catalogue(std::shared_ptr<platform::ApplicationSource> source,
            std::shared_ptr<platform::Opener> opener, IconDrawing icons,
            const rt::Clock& clock = rt::system_clock(),
            std::chrono::milliseconds job_limit = rt::BlockingPool::kJobLimit);

  // The catalogue, sorted by lower-cased name, each id once, at most 500 entries; nothing when
  // the lock could not be had in time.
  std::optional<std::vector<AppEntry>> list_apps();
  // The entry with this id in the cached list (whatever its age), else in a fresh one.
  std::optional<AppEntry> find_app(std::string_view id);

  std::vector<AppEntry> list_apps_task() override;
  std::optional<OpenReason> open_app(std::string_view id) override;
  std::optional<OpenReason> open_url(std::string_view u) override;
  std::optional<std::string> fetch_app_icon(std::string_view id) override;

 private:
  // Whether the lookup could be made: false when the lock was not had in time.
  struct Lookup {
    bool done = false;
    std::optional<AppEntry> entry;
  };
  using Deadline = std::chrono::steady_clock::time_point;

  std::optional<std::vector<AppEntry>> list_apps_until(Deadline deadline);
  Lookup find_app_until(std::string_view id, Deadline deadline);
  Deadline job_deadline() const;

  std::shared_ptr<platform::ApplicationSource> source_;
  std::shared_ptr<platform::Opener> opener_;
  IconDrawing icons_;
  const rt::Clock& clock_;
  std::chrono::milliseconds job_limit_;

  std::timed_mutex catalogue_mutex_;
  std::optional<std::vector<AppEntry>> cached_;
  std::chrono::steady_clock::time_point scanned_at_{};

  std::mutex icon_mutex_;
  std::map<std::string, std::optional<std::string>, std::less<>> icon_cache_;
};

}  // namespace tavrinel
