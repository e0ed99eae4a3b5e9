#pragma once

#include <filesystem>
#include <memory>
#include <string_view>

#include "platform/paths/paths.h"
#include "platform/shell/shell.h"

namespace tavrinel::platform {

// The shell login-item plug-in's entry: $XDG_CONFIG_HOME/autostart/<binary name>.desktop. It is a
// different file from the helper's own login item, which the popover module keeps; only the
// start-up migration reads and removes this one. Enabled means the file exists and is neither
// Hidden=true nor X-GNOME-Autostart-enabled=false.
std::unique_ptr<LegacyLoginItem> make_legacy_login_item(std::string_view binary_name,
                                                        const EnvLookup& env = process_env);

// Where that file lies; an error when neither XDG_CONFIG_HOME nor HOME names a folder.
Result<std::filesystem::path> legacy_login_item_path(std::string_view binary_name,
                                                     const EnvLookup& env = process_env);

}  // namespace tavrinel::platform
