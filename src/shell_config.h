#pragma once

// The helper's one shell configuration, compiled in: identity, the window "main", the embedded
// front end, the updater's settings and the shell commands the page may call.

#include <cstdint>
#include <span>
#include <string_view>

#include "platform/shell/shell_config.h"

// Generated at build time from ui/ (brotli) and icons/tray.png (as is).
std::span<const tavrinel::platform::EmbeddedFile> tavrinel_embedded_front_end();
std::span<const std::uint8_t> tavrinel_embedded_tray_icon();

namespace tavrinel {

inline constexpr std::string_view kProductName = "Tavrinel Helper";
inline constexpr std::string_view kBinaryName = "tavrinel-helper";
inline constexpr std::string_view kAppVersion = "1.0.0";
inline constexpr std::string_view kBundleIdentifier = "com.wobrane.tavrinel.helper";
inline constexpr std::string_view kMainWindow = "main";

// The shell commands granted to the page of the window "main" (97 of them): the default sets of
// the core facilities, hiding and closing the window, and the login-item plug-in's three calls.
// Nothing of the notification, positioner and updater plug-ins.
std::span<const std::string_view> main_window_grants();

// The whole configuration with the front end `front_end` (the helper's own: the embedded ui/).
platform::ShellConfig helper_shell_config(
    std::span<const platform::EmbeddedFile> front_end = tavrinel_embedded_front_end());

}  // namespace tavrinel
