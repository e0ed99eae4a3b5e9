#pragma once

// The status-bar item: an icon in the desktop's tray with a tooltip and a menu. On Linux it is a
// StatusNotifierItem over D-Bus with a dbusmenu menu; tests play the tray host.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/shell/geometry.h"
#include "src/result.h"

namespace tavrinel::platform {

struct StatusMenuItem {
  std::string id;
  std::string text;
  bool enabled = true;
};

enum class TrayButton { Left, Right, Middle };

// One event of the icon. A StatusNotifierItem host tells only the point it was activated at:
// a point other than (0, 0) becomes a one-pixel rectangle there, (0, 0) means no rectangle.
struct TrayEvent {
  enum class Kind { Click, DoubleClick, Enter, Move, Leave };
  Kind kind = Kind::Click;
  TrayButton button = TrayButton::Left;
  bool button_up = true;
  std::optional<PixelRect> icon_rect;
};

struct StatusItemOptions {
  std::string id;
  std::vector<std::uint8_t> icon_png;  // RGBA PNG; a template image, black with its glyph in alpha
  std::string tooltip;
  std::vector<StatusMenuItem> menu;
  std::function<void(const TrayEvent&)> on_event;   // main thread
  std::function<void(const std::string&)> on_menu;  // main thread, with the item's id
  // Once, on the main thread, when no tray host is there to show the item at start.
  std::function<void()> on_no_host;
};

// The item lives as long as this object.
class StatusItem {
 public:
  virtual ~StatusItem() = default;
};

// Publishes the item on the session bus and registers it with the tray host. No tray host is not
// an error: the item registers when one appears. An error when the icon does not decode or the
// bus cannot be reached.
Result<std::unique_ptr<StatusItem>> make_status_notifier_item(StatusItemOptions options);

}  // namespace tavrinel::platform
