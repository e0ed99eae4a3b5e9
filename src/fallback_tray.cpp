/*
 * Puts a status icon with a two-item menu in the tray, turns its events into showing or hiding the
 * main window, and works out where that window stands. Tray events store the icon's rectangle in
 * the shared TrayRect; showing the window reads it, and notes there whether the window went above
 * the icon. A later change of size uses that note to place the window again. TrayRect is read and
 * written under its own mutex.
 */
#include "src/fallback_tray.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "src/accessibility.h"
#include "src/popover_bridge.h"
#include "src/shell_config.h"
#include "src/startup.h"

namespace tavrinel {
namespace {

// The bounds are tested before the cast, because casting a double outside the 32-bit range is
// undefined. Halves go away from zero: -2.5 gives -3.
std::int32_t to_pixel(double value) {
  if (std::isnan(value)) {
    return 0;
  }
  const double rounded = std::round(value);
  if (rounded <= std::numeric_limits<std::int32_t>::min()) {
    return std::numeric_limits<std::int32_t>::min();
  }
  if (rounded >= std::numeric_limits<std::int32_t>::max()) {
    return std::numeric_limits<std::int32_t>::max();
  }
  return static_cast<std::int32_t>(rounded);
}

// Not a number stays not a number (and becomes 0 as a pixel) instead of picking a bound.
double clamp(double value, double low, double high) {
  return value < low ? low : (value > high ? high : value);
}

// An icon in the upper half of its monitor has the window under it; any other, above it.
bool window_goes_above(const platform::PixelRect& icon, const platform::Monitor& monitor) {
  // Only the icon's top edge counts: on a monitor 1080 high starting at 0, 539 puts the window
  // under the icon and 540 above it.
  return !(icon.y < monitor.frame.y + monitor.frame.height / 2);
}

}  // namespace

Result<void> build_fallback_tray(const std::shared_ptr<platform::Shell>& app,
                                 std::shared_ptr<AppHandle> handle,
                                 std::span<const std::uint8_t> icon_png) {
  // The callbacks go to the shell itself, so a strong pointer in them could keep it alive; events
  // that come after its end are dropped.
  std::weak_ptr<platform::Shell> weak = app;
  platform::StatusItemOptions options{
      .id = std::string(kTrayId),
      .icon_png = {icon_png.begin(), icon_png.end()},
      .tooltip = std::string(kTrayTooltip),
      .menu = {{"pair", std::string(kPairItemText), true},
               {"quit", std::string(kQuitItemText), true}},
      .on_event =
          [weak, handle](const platform::TrayEvent& event) {
            if (auto shell = weak.lock()) {
              on_tray_event(*shell, *handle, event);
            }
          },
      .on_menu =
          [weak, handle](const std::string& id) {
            if (auto shell = weak.lock()) {
              on_menu_event(*shell, *handle, id);
            }
          },
      // Without a tray host (a plain desktop) nothing would ever show the window: show it once,
      // at the top right of its monitor, so the user can reach the helper.
      .on_no_host = [handle] { handle->show_popover(); },
  };
  return app->create_status_item(std::move(options));
}

void on_tray_event(platform::Shell& app, AppHandle& handle, const platform::TrayEvent& event) {
  using Kind = platform::TrayEvent::Kind;
  if (event.kind != Kind::DoubleClick) {
    app.positioner().set_tray_rect(event.icon_rect);
  }
  // Only a rectangle that is present replaces the stored one, so an event without one leaves the
  // last known place for the window.
  if ((event.kind == Kind::Click || event.kind == Kind::Enter || event.kind == Kind::Move) &&
      event.icon_rect) {
    auto& tray = app.state<TrayRect>();
    std::lock_guard lock(tray.mutex);
    tray.rect = event.icon_rect;
  }
  // A click is reported for press and release; acting on the release alone keeps one click from
  // toggling the window twice.
  if (event.kind != Kind::Click || event.button != platform::TrayButton::Left || !event.button_up) {
    return;
  }
  accessibility().reset_accessibility_cache();
  platform::ShellWindow* main = app.window(kMainWindow);
  // A missing window, or one whose visibility cannot be read, counts as hidden and leads to
  // show_popover.
  auto visible = main ? main->is_visible() : Result<bool>(false);
  if (main != nullptr && visible && *visible) {
    static_cast<void>(main->hide());
  } else {
    handle.show_popover();
  }
  if (auto bridge = app.try_state<PopoverBridge>(); bridge && bridge->check_updates_if_stale) {
    bridge->check_updates_if_stale();
  }
}

void on_menu_event(platform::Shell& app, AppHandle& handle, const std::string& id) {
  if (id == "pair") {
    handle.show_popover();
  } else if (id == "quit") {
    app.exit(0);
  }
}

WindowPosition window_position_under_icon(const platform::PixelRect& icon,
                                          platform::PixelSize window, double s,
                                          const platform::Monitor& monitor) {
  const auto& work = monitor.work_area;
  const double w = window.width;
  const double h = window.height;
  // At scale 1, an icon 24 wide at x 1800 and a window 360 wide give 1800 + 12 - 180 = 1632; in a
  // work area from 0 to 1920 the limit is 1920 - 360 - 8 = 1552, which wins.
  const double x0 = icon.x + icon.width / 2 - w / 2;
  const double min_x = work.x + 8 * s;
  // The maximum may not fall below the minimum: 400 wide in a work area of 300 gives -108, raised
  // to 8.
  const double max_x = std::max(work.x + work.width - w - 8 * s, min_x);
  const double y0 =
      window_goes_above(icon, monitor) ? icon.y - h - 6 * s : icon.y + icon.height + 6 * s;
  const double min_y = work.y + 6 * s;
  const double max_y = std::max(work.y + work.height - h - 6 * s, min_y);
  return {to_pixel(clamp(x0, min_x, max_x)), to_pixel(clamp(y0, min_y, max_y))};
}

std::optional<WindowPosition> place_under_icon(const platform::PixelRect& icon,
                                               platform::ShellWindow& window) {
  auto size = window.outer_size();
  if (!size) {
    return std::nullopt;
  }
  auto scale = window.scale_factor();
  auto monitor = window.monitor_at(icon.x, icon.y);
  if (!monitor || !*monitor) {
    return std::nullopt;
  }
  return window_position_under_icon(icon, *size, scale ? *scale : 1.0, **monitor);
}

void show_main_window_under_icon(platform::Shell& app) {
  platform::ShellWindow* main = app.window(kMainWindow);
  if (main == nullptr) {
    return;
  }
  std::optional<platform::PixelRect> icon;
  if (auto tray = app.try_state<TrayRect>()) {
    // The rectangle is copied out so that the window calls below run without the mutex.
    std::lock_guard lock(tray->mutex);
    icon = tray->rect;
  }
  bool placed = false;
  if (icon) {
    if (auto place = place_under_icon(*icon, *main)) {
      placed = main->move_to(place->first, place->second).ok();
    }
  }
  std::optional<bool> above;  // nothing: the window stays where it was
  if (placed) {
    const auto monitor = main->monitor_at(icon->x, icon->y);
    above = monitor && *monitor && window_goes_above(*icon, **monitor);
  } else {
    // Without a placement, a window already on screen stays put; a hidden one, or one that cannot
    // tell, goes to the top right.
    auto visible = main->is_visible();
    if (!visible || !*visible) {
      static_cast<void>(app.positioner().move_top_right(*main));
      above = false;
    }
  }
  // An unmoved window keeps its earlier note; one placed under the icon or at the top right clears
  // it, so keep_above_icon leaves it alone.
  if (auto tray = app.try_state<TrayRect>(); tray && above) {
    std::lock_guard lock(tray->mutex);
    tray->window_above = *above ? icon : std::nullopt;
  }
  if (app.panels().panel(kMainWindow) != nullptr) {
    static_cast<void>(app.panels().show_panel(kMainWindow));
  } else {
    static_cast<void>(main->show());
    static_cast<void>(main->focus());
  }
}

void keep_above_icon(platform::Shell& app, platform::ShellWindow& window,
                     platform::PixelSize size) {
  auto tray = app.try_state<TrayRect>();
  if (!tray || window.label() != kMainWindow) {
    return;
  }
  std::optional<platform::PixelRect> icon;
  {
    std::lock_guard lock(tray->mutex);
    icon = tray->window_above;
  }
  if (!icon) {
    return;
  }
  auto monitor = window.monitor_at(icon->x, icon->y);
  if (!monitor || !*monitor) {
    return;
  }
  const auto scale = window.scale_factor();
  // The new size is the one handed in, not read back. With the icon at y 1056 and scale 1, growing
  // from 480 to 600 high moves the top from 570 to 450, and the bottom stays at 1050.
  const auto [x, y] = window_position_under_icon(*icon, size, scale ? *scale : 1.0, **monitor);
  static_cast<void>(window.move_to(x, y));
}

}  // namespace tavrinel
