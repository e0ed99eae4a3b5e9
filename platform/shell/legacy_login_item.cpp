/*
 * Reads and removes one autostart entry, found by binary name in the user's configuration folder.
 * Both operations work the path out again on every call, so a change in what the lookup returns
 * takes effect at once, and a failed lookup is passed on as their own error. Nothing is cached
 * between calls: the file itself is the state.
 */
#include "platform/shell/legacy_login_item.h"

#include <fstream>
#include <string>
#include <system_error>

namespace tavrinel::platform {
namespace {

std::string trimmed(std::string text) {
  const auto first = text.find_first_not_of(" \t\r");
  const auto last = text.find_last_not_of(" \t\r");
  // For " a b\r" first is 1 and last is 3, so three characters, "a b", remain. Blank text has no
  // first and gives an empty string.
  return first == std::string::npos ? std::string() : text.substr(first, last - first + 1);
}

class LegacyLoginItemFile final : public LegacyLoginItem {
 public:
  LegacyLoginItemFile(std::string binary_name, EnvLookup env)
      : binary_name_(std::move(binary_name)), env_(std::move(env)) {}

  Result<bool> is_enabled() override {
    auto path = legacy_login_item_path(binary_name_, env_);
    if (!path) {
      return path.error();
    }
    std::ifstream in(*path);
    if (!in) {
      std::error_code ec;
      // Only a file known to be absent counts as disabled. One that exists but cannot be opened,
      // or whose existence cannot be checked, is an error.
      if (!std::filesystem::exists(*path, ec) && !ec) {
        return false;
      }
      return make_error("cannot read " + path->string());
    }
    std::string line;
    bool in_entry = false;
    while (std::getline(in, line)) {
      line = trimmed(line);
      if (line.starts_with("[")) {
        // Keys count only inside this group; any other header, such as an action's, switches the
        // reading off again.
        in_entry = line == "[Desktop Entry]";
        continue;
      }
      const auto eq = line.find('=');
      if (!in_entry || eq == std::string::npos) {
        continue;
      }
      const std::string key = trimmed(line.substr(0, eq));
      const std::string value = trimmed(line.substr(eq + 1));
      if ((key == "Hidden" && value == "true") ||
          (key == "X-GNOME-Autostart-enabled" && value == "false")) {
        return false;
      }
    }
    return true;
  }

  Result<void> disable() override {
    auto path = legacy_login_item_path(binary_name_, env_);
    if (!path) {
      return path.error();
    }
    std::error_code ec;
    // Removing an absent file sets no error, so disabling twice succeeds.
    std::filesystem::remove(*path, ec);
    if (ec) {
      return make_error("cannot remove " + path->string() + ": " + ec.message());
    }
    return {};
  }

 private:
  std::string binary_name_;
  EnvLookup env_;
};

}  // namespace

Result<std::filesystem::path> legacy_login_item_path(std::string_view binary_name,
                                                     const EnvLookup& env) {
  std::filesystem::path config;
  // A relative XDG_CONFIG_HOME is passed over for HOME: with HOME=/home/u and the name "app" the
  // result is /home/u/.config/autostart/app.desktop.
  if (auto xdg = env("XDG_CONFIG_HOME"); xdg && !xdg->empty() && xdg->front() == '/') {
    config = *xdg;
  } else if (auto home = env("HOME"); home && !home->empty()) {
    config = std::filesystem::path(*home) / ".config";
  } else {
    return make_error("no home folder");
  }
  return config / "autostart" / (std::string(binary_name) + ".desktop");
}

std::unique_ptr<LegacyLoginItem> make_legacy_login_item(std::string_view binary_name,
                                                        const EnvLookup& env) {
  return std::make_unique<LegacyLoginItemFile>(std::string(binary_name), env);
}

}  // namespace tavrinel::platform
