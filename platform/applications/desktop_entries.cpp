#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <set>
#include <string_view>

#include "platform/applications/applications.h"
#include "platform/process/own_environment.h"

namespace tavrinel::platform {
namespace {

namespace fs = std::filesystem;

std::string environment(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

// $XDG_DATA_HOME (default ~/.local/share), then $XDG_DATA_DIRS (default /usr/local/share and
// /usr/share), each with "applications" added, most important first.
std::vector<fs::path> application_folders() {
  std::vector<fs::path> folders;
  const std::string data_home = environment("XDG_DATA_HOME");
  if (!data_home.empty()) {
    folders.push_back(fs::path(data_home) / "applications");
  } else if (const std::string home = environment("HOME"); !home.empty()) {
    folders.push_back(fs::path(home) / ".local/share/applications");
  }
  std::string data_dirs = environment("XDG_DATA_DIRS");
  if (data_dirs.empty()) {
    data_dirs = "/usr/local/share:/usr/share";
  }
  std::string_view rest = data_dirs;
  while (!rest.empty()) {
    const std::size_t colon = rest.find(':');
    const std::string_view dir = rest.substr(0, colon);
    if (!dir.empty()) {
      folders.push_back(fs::path(dir) / "applications");
    }
    if (colon == std::string_view::npos) {
      break;
    }
    rest.remove_prefix(colon + 1);
  }
  return folders;
}

// The entry's id: its path below the folder with "/" turned into "-".
std::string entry_id(const fs::path& relative) {
  std::string id = relative.string();
  for (char& c : id) {
    if (c == '/') {
      c = '-';
    }
  }
  return id;
}

// The name the user knows the entry by: the translation of Name for the user's language, or
// Name itself when the translation is empty (or not UTF-8, which GIO passes over), as for a
// language it has none. Nothing without a Name in UTF-8, which every entry must have: GIO calls
// such an entry "Unnamed", which names nothing the user would know.
std::optional<std::string> shown_name(GDesktopAppInfo* info) {
  gchar* name = g_desktop_app_info_get_string(info, G_KEY_FILE_DESKTOP_KEY_NAME);
  if (name == nullptr) {
    return std::nullopt;
  }
  std::string shown = name;
  g_free(name);
  const char* translated = g_app_info_get_name(G_APP_INFO(info));
  if (translated != nullptr && translated[0] != '\0') {
    shown = translated;
  }
  if (shown.empty()) {
    return std::nullopt;
  }
  return shown;
}

std::optional<FoundApplication> shown_application(const fs::path& file) {
  GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(file.c_str());
  if (info == nullptr) {
    return std::nullopt;
  }
  std::optional<FoundApplication> found;
  if (!g_desktop_app_info_get_is_hidden(info) && g_app_info_should_show(G_APP_INFO(info))) {
    if (auto name = shown_name(info)) {
      found = FoundApplication{std::move(*name), file.string()};
    }
  }
  g_object_unref(info);
  return found;
}

std::optional<FoundApplication> file_manager() {
  GAppInfo* info = g_app_info_get_default_for_type("inode/directory", FALSE);
  if (info == nullptr) {
    return std::nullopt;
  }
  std::optional<FoundApplication> found;
  if (G_IS_DESKTOP_APP_INFO(info)) {
    const char* file = g_desktop_app_info_get_filename(G_DESKTOP_APP_INFO(info));
    auto name = shown_name(G_DESKTOP_APP_INFO(info));
    if (file != nullptr && name) {
      found = FoundApplication{std::move(*name), file};
    }
  }
  g_object_unref(info);
  return found;
}

class DesktopEntrySource final : public ApplicationSource {
 public:
  explicit DesktopEntrySource(std::string own_entry_id) : own_entry_id_(std::move(own_entry_id)) {}

  std::vector<FoundApplication> applications() override {
    std::vector<FoundApplication> found;
    std::set<std::string> seen;
    for (const fs::path& folder : application_folders()) {
      std::error_code error;
      fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied,
                                          error);
      for (; !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
        const fs::path& file = it->path();
        if (file.extension() != ".desktop") {
          continue;
        }
        std::error_code kind;
        if (!fs::is_regular_file(file, kind)) {
          continue;
        }
        // The id comes from the path as found below the folder, never from where a symbolic
        // link points: a linked entry keeps the id of its name.
        const std::string id = entry_id(file.lexically_relative(folder));
        // The first folder that has an id decides for it, even when it hides the entry.
        if (!seen.insert(id).second || id == own_entry_id_) {
          continue;
        }
        if (auto application = shown_application(file)) {
          found.push_back(std::move(*application));
        }
      }
    }
    if (auto manager = file_manager()) {
      found.push_back(std::move(*manager));
    }
    return found;
  }

 private:
  std::string own_entry_id_;
};

// A launch context that gives the program the user's environment, not the helper's own settings.
class UserLaunchContext {
 public:
  UserLaunchContext() : context_(g_app_launch_context_new()) {
    for (const UserSetting& setting : user_settings()) {
      if (setting.value) {
        g_app_launch_context_setenv(context_, setting.name.c_str(), setting.value->c_str());
      } else {
        g_app_launch_context_unsetenv(context_, setting.name.c_str());
      }
    }
  }
  ~UserLaunchContext() { g_object_unref(context_); }
  UserLaunchContext(const UserLaunchContext&) = delete;
  UserLaunchContext& operator=(const UserLaunchContext&) = delete;

  GAppLaunchContext* get() const { return context_; }

 private:
  GAppLaunchContext* context_;
};

class GioOpener final : public Opener {
 public:
  bool open_application(const std::string& path) override {
    GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(path.c_str());
    if (info == nullptr) {
      return false;
    }
    const UserLaunchContext context;
    const gboolean launched = g_app_info_launch(G_APP_INFO(info), nullptr, context.get(), nullptr);
    g_object_unref(info);
    return launched != FALSE;
  }

  bool open_address(const std::string& address) override {
    const UserLaunchContext context;
    return g_app_info_launch_default_for_uri(address.c_str(), context.get(), nullptr) != FALSE;
  }
};

}  // namespace

std::unique_ptr<ApplicationSource> make_desktop_entry_source(std::string own_entry_id) {
  return std::make_unique<DesktopEntrySource>(std::move(own_entry_id));
}

std::unique_ptr<Opener> make_gio_opener() {
  return std::make_unique<GioOpener>();
}

}  // namespace tavrinel::platform
