#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/messages.h"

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

}  // namespace tavrinel
