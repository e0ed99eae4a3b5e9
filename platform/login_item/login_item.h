#pragma once

// The system's login items: whether the helper opens when the user logs in. On the Mac this is
// the main application's login-item service; on Linux an XDG autostart entry of the helper's own,
// $XDG_CONFIG_HOME/autostart/com.wobrane.tavrinel.helper.desktop.

#include "platform/paths/paths.h"
#include "src/result.h"

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace tavrinel::platform {

enum class LoginItemStatus { NotRegistered, Enabled, RequiresApproval, NotFound };

class LoginItemService {
 public:
  virtual ~LoginItemService() = default;
  virtual LoginItemStatus status() = 0;
  // An error when the system refuses; its text is for a log line.
  virtual Result<void> register_app() = 0;
  virtual Result<void> unregister_app() = 0;
  // Opens the system's settings page where the user approves login items.
  virtual void open_login_items_settings() = 0;
};

inline constexpr std::string_view kAutostartFileName = "com.wobrane.tavrinel.helper.desktop";

// $XDG_CONFIG_HOME/autostart/<file>, or ~/.config/autostart/<file> when XDG_CONFIG_HOME is unset,
// empty or relative. An error when HOME is needed and not set.
Result<std::filesystem::path> autostart_entry_path(const EnvLookup& env = process_env);

// The Exec value that starts `program` with no arguments: the path as one quoted argument, with
// the characters the quoting and the field codes reserve escaped, then the escapes of a desktop
// entry's string values. An error for a path that a desktop entry cannot hold (not UTF-8, or a
// control character other than tab, line feed and carriage return).
Result<std::string> desktop_exec_value(std::string_view program);

// The XDG autostart entry. Enabled = the file exists and is neither Hidden nor
// X-GNOME-Autostart-enabled=false; Linux has no approval step. `program` is what the entry starts:
// the running program (/proc/self/exe) unless a test names another.
std::unique_ptr<LoginItemService> make_xdg_login_item_service(const EnvLookup& env = process_env,
                                                              std::filesystem::path program = {});

}  // namespace tavrinel::platform
