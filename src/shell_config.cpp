/*
 * Builds the helper's shell configuration from constants compiled into the program. One table of
 * command names serves both as the list returned to callers and as the source of the grants in the
 * configuration, so the two cannot drift apart. Each grant is tied to the label of the single
 * window, which the configuration takes from the same constant.
 */
#include "src/shell_config.h"

#include <array>

namespace tavrinel {
namespace {

// The updater's public key: base64 of the two-line text form of the project's own minisign key.
constexpr std::string_view kUpdaterPublicKey =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgQzBFRTMwRTE3MDRDQkVEMQpSV1RSdmt4dzRURH"
    "V3Q2RycHFQYmVxOUxWdm9iTkIyOVd5dG0ybC8wUm81eGxrQ3hMZ1o5NGZKSgo=";

// Entries have the form "plugin:", the plug-in's name, "|" and the command. The array takes its
// length from the list, so adding or removing an entry here changes both main_window_grants() and
// the configuration with no count to update in code. The page can hide or close its window, but
// there is no entry for showing it, so that has to come from the native side.
constexpr auto kGrants = std::to_array<std::string_view>({
    // application information and listeners
    "plugin:app|version",
    "plugin:app|name",
    "plugin:app|tauri_version",
    "plugin:app|identifier",
    "plugin:app|bundle_type",
    "plugin:app|register_listener",
    "plugin:app|remove_listener",
    "plugin:app|supports_multiple_windows",
    // events
    "plugin:event|listen",
    "plugin:event|unlisten",
    "plugin:event|emit",
    "plugin:event|emit_to",
    // images
    "plugin:image|new",
    "plugin:image|from_bytes",
    "plugin:image|from_path",
    "plugin:image|rgba",
    "plugin:image|size",
    // menus
    "plugin:menu|new",
    "plugin:menu|append",
    "plugin:menu|prepend",
    "plugin:menu|insert",
    "plugin:menu|remove",
    "plugin:menu|remove_at",
    "plugin:menu|items",
    "plugin:menu|get",
    "plugin:menu|popup",
    "plugin:menu|create_default",
    "plugin:menu|set_as_app_menu",
    "plugin:menu|set_as_window_menu",
    "plugin:menu|text",
    "plugin:menu|set_text",
    "plugin:menu|is_enabled",
    "plugin:menu|set_enabled",
    "plugin:menu|set_accelerator",
    "plugin:menu|set_as_windows_menu_for_nsapp",
    "plugin:menu|set_as_help_menu_for_nsapp",
    "plugin:menu|is_checked",
    "plugin:menu|set_checked",
    "plugin:menu|set_icon",
    // paths
    "plugin:path|basename",
    "plugin:path|dirname",
    "plugin:path|extname",
    "plugin:path|is_absolute",
    "plugin:path|join",
    "plugin:path|normalize",
    "plugin:path|resolve",
    "plugin:path|resolve_directory",
    // resources
    "plugin:resources|close",
    // the tray
    "plugin:tray|new",
    "plugin:tray|get_by_id",
    "plugin:tray|remove_by_id",
    "plugin:tray|set_icon",
    "plugin:tray|set_menu",
    "plugin:tray|set_tooltip",
    "plugin:tray|set_title",
    "plugin:tray|set_visible",
    "plugin:tray|set_temp_dir_path",
    "plugin:tray|set_icon_as_template",
    "plugin:tray|set_show_menu_on_left_click",
    "plugin:tray|set_icon_with_as_template",
    // web view queries
    "plugin:webview|get_all_webviews",
    "plugin:webview|webview_position",
    "plugin:webview|webview_size",
    "plugin:webview|internal_toggle_devtools",
    // window queries
    "plugin:window|get_all_windows",
    "plugin:window|scale_factor",
    "plugin:window|inner_position",
    "plugin:window|outer_position",
    "plugin:window|inner_size",
    "plugin:window|outer_size",
    "plugin:window|current_monitor",
    "plugin:window|primary_monitor",
    "plugin:window|available_monitors",
    "plugin:window|monitor_from_point",
    "plugin:window|cursor_position",
    "plugin:window|is_fullscreen",
    "plugin:window|is_minimized",
    "plugin:window|is_maximized",
    "plugin:window|is_focused",
    "plugin:window|is_decorated",
    "plugin:window|is_resizable",
    "plugin:window|is_maximizable",
    "plugin:window|is_minimizable",
    "plugin:window|is_closable",
    "plugin:window|is_visible",
    "plugin:window|is_enabled",
    "plugin:window|is_always_on_top",
    "plugin:window|title",
    "plugin:window|theme",
    "plugin:window|internal_toggle_maximize",
    "plugin:window|activity_name",
    "plugin:window|scene_identifier",
    // two single window permissions
    "plugin:window|hide",
    "plugin:window|close",
    // the login-item plug-in's default set
    "plugin:autostart|is_enabled",
    "plugin:autostart|enable",
    "plugin:autostart|disable",
});

}  // namespace

// The span views a constant with static storage, whose entries view string literals, so callers
// may keep it for as long as the process runs.
std::span<const std::string_view> main_window_grants() {
  return kGrants;
}

// Only the front end varies between calls; the rest is fixed. The window starts hidden, without
// decorations and not resizable at 360 by 620, so it appears only once something shows it.
platform::ShellConfig helper_shell_config(std::span<const platform::EmbeddedFile> front_end) {
  // Designated initializers must follow the order in which the members are declared, so a new
  // field has to go in its declared place. The constants are string views, which do not turn into
  // std::string implicitly, hence the explicit conversions. The grants start empty and are filled
  // below.
  platform::ShellConfig config{
      .product_name = std::string(kProductName),
      .binary_name = std::string(kBinaryName),
      .version = std::string(kAppVersion),
      .identifier = std::string(kBundleIdentifier),
      .authors = "",
      .description = "",
      .windows = {platform::WindowConfig{
          .label = std::string(kMainWindow),
          .page = "index.html",
          .title = "Tavrinel",
          .width = 360,
          .height = 620,
          .visible = false,
          .decorations = false,
          .transparent = true,
          .resizable = false,
          .always_on_top = true,
          .skip_taskbar = true,
          .dark_theme = true,
          .shadow = true,
          .focus = true,
      }},
      .front_end = front_end,
      .updater_pubkey = std::string(kUpdaterPublicKey),
      .updater_install_mode = "passive",
      .grants = {},
  };
  // Pairs every command with a list holding just the main window's label: "plugin:window|hide"
  // becomes a grant of that command to "main". A second window would get none of these commands
  // until its label was added here.
  for (std::string_view command : kGrants) {
    config.grants.push_back({std::string(command), {std::string(kMainWindow)}});
  }
  return config;
}

}  // namespace tavrinel
