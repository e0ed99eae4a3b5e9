#pragma once

// The status-bar item: an icon in the desktop's tray with a tooltip and, optionally, a menu. On
// Linux it is a StatusNotifierItem over D-Bus with a dbusmenu menu; tests play the tray host.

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

// An icon already decoded: straight-alpha RGBA, rows from the top, no padding between rows.
struct RgbaIcon {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgba;  // width × height × 4 bytes
};

struct StatusItemOptions {
  // Also names the item's symbolic icon, "<id>-symbolic", and its icon folder.
  std::string id;
  std::vector<std::uint8_t> icon_png;  // RGBA PNG; a template image, black with its glyph in alpha
  // Used instead of icon_png when set; an empty or malformed picture gives the item no icon.
  std::optional<RgbaIcon> icon_rgba = std::nullopt;
  // Whether the picture is a template image, which the item outlines and draws a symbolic icon
  // from; a picture in colours of its own is shown as it is.
  bool template_image = true;
  std::string tooltip;  // also the item's title
  // Without menu items the item exports no menu: every activation, whichever button, is a click.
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

// The pixels as a StatusNotifierItem's IconPixmap wants them: ARGB32, straight alpha, in network
// byte order. Empty when the picture is empty or its size does not match its pixels.
std::vector<std::uint8_t> argb32_network_order(const RgbaIcon& icon);

// The template image with a white outline two pixels wide under it, so that its shape shows on
// dark backgrounds as well as on light ones. Empty when the picture is empty or its size does not
// match its pixels.
RgbaIcon outlined_template_image(const RgbaIcon& icon);

// Publishes the item on the session bus and registers it with the tray host. No tray host is not
// an error: the item registers when one appears. An error when the icon does not decode or the
// bus cannot be reached. For a template image, the item's pixels are the outlined template and its
// icon name a symbolic icon drawn from the template's shape, written into
// "<user cache folder>/<id>/icons", its icon theme path (no icon name when that cannot be
// written).
Result<std::unique_ptr<StatusItem>> make_status_notifier_item(StatusItemOptions options);

}  // namespace tavrinel::platform
