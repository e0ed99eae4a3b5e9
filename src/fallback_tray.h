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
#include "src/shell_config.h"

namespace tavrinel {

// The item's id names the helper to the tray host, as the popover's status item does.
inline constexpr std::string_view kTrayId = kBinaryName;
inline constexpr std::string_view kTrayTooltip = "Tavrinel";
inline constexpr std::string_view kPairItemText = "Pair a phone\u2026";
inline constexpr std::string_view kQuitItemText = "Quit Tavrinel";

// Makes the status item; an error when the icon or the item cannot be made.
Result<void> build_fallback_tray(const std::shared_ptr<platform::Shell>& app,
                                 std::shared_ptr<AppHandle> handle,
                                 std::span<const std::uint8_t> icon_png);

void on_tray_event(platform::Shell& app, AppHandle& handle, const platform::TrayEvent& event);
void on_menu_event(platform::Shell& app, AppHandle& handle, const std::string& id);

using WindowPosition = std::pair<std::int32_t, std::int32_t>;

// Where a window of this outer size goes for an icon on this monitor, all in physical pixels:
// centred under the icon when it lies in the monitor's upper half, else above it, 6 × scale
// away; kept 8 × scale inside the work area's sides and 6 × scale inside its top and bottom
// (at the left or top margin when the work area is too small); rounded half away from zero
// and saturated to 32 bits, a value that is not a number giving 0.
WindowPosition window_position_under_icon(const platform::PixelRect& icon,
                                          platform::PixelSize window, double scale,
                                          const platform::Monitor& monitor);

// The same for the window as it is now, scale 1 when its scale cannot be read; nothing when its
// size or the icon's monitor cannot be read.
std::optional<WindowPosition> place_under_icon(const platform::PixelRect& icon,
                                               platform::ShellWindow& window);

// Places the window "main" and shows it as the key window.
void show_main_window_under_icon(platform::Shell& app);

// After the page gave `window` a new outer size: when it is window "main" and was last placed
// above the icon, it is placed there again, its bottom edge kept 6 × scale above the icon. (A
// window placed under the icon keeps its top edge through the fit itself.)
void keep_above_icon(platform::Shell& app, platform::ShellWindow& window, platform::PixelSize size);

}  // namespace tavrinel
