#pragma once

// Fallback mode's face: the status icon with its two-item menu, and the window "main" placed
// under the icon.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "platform/shell/shell.h"
#include "platform/tray/status_item.h"
#include "src/app_handle.h"

namespace tavrinel {

inline constexpr std::string_view kTrayId = "tray";
inline constexpr std::string_view kTrayTooltip = "Tavrinel";
inline constexpr std::string_view kPairItemText = "Pair a phone\u2026";
inline constexpr std::string_view kQuitItemText = "Quit Tavrinel";

// Makes the status item; an error when the icon or the item cannot be made.
Result<void> build_fallback_tray(const std::shared_ptr<platform::Shell>& app,
                                 std::shared_ptr<AppHandle> handle,
                                 std::span<const std::uint8_t> icon_png);

void on_tray_event(platform::Shell& app, AppHandle& handle, const platform::TrayEvent& event);
void on_menu_event(platform::Shell& app, AppHandle& handle, const std::string& id);

// Where the window goes under (or above) the icon: 8 × scale from the work area's sides, 6 ×
// scale from the icon and from its top and bottom; nothing when a lookup fails.
std::optional<std::pair<std::int32_t, std::int32_t>> place_under_icon(
    const platform::PixelRect& icon, platform::ShellWindow& window);

// Places the window "main" and shows it as the key window.
void show_main_window_under_icon(platform::Shell& app);

}  // namespace tavrinel
