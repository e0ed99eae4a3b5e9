#pragma once

// Where the helper keeps its files. On the Mac these are "Library/Application Support/<bundle
// identifier>" and "Library/Logs/<display name>" in the home folder; on Linux the XDG data and
// state folders take their place, with the same folder names inside.

#include "src/result.h"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tavrinel::platform {

// Reads one environment variable; nullopt when it is not set.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;

// The process environment.
std::optional<std::string> process_env(const char* name);

// $XDG_DATA_HOME/<bundle identifier>, or ~/.local/share/<bundle identifier> when XDG_DATA_HOME is
// unset, empty or relative. An error when HOME is needed and not set.
Result<std::filesystem::path> app_data_dir(std::string_view bundle_identifier,
                                           const EnvLookup& env = process_env);

// $XDG_STATE_HOME/<display name>, or ~/.local/state/<display name>; nullopt when neither names a
// folder.
std::optional<std::filesystem::path> app_log_dir(std::string_view display_name,
                                                 const EnvLookup& env = process_env);

}  // namespace tavrinel::platform
