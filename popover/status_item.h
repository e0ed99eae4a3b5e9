#pragma once

// The popover's status item in the desktop's tray: its picture, its tooltip, and a click that
// reports where it happened.

#include "popover/image.h"

#include <functional>
#include <memory>
#include <string>

namespace tavrinel::popover {

struct StatusItemConfig {
  Image icon;  // straight-alpha RGBA
  // Whether `icon` is a template image (black, its shape in alpha), which the item makes visible
  // on dark and light panels; a picture in colours of its own is shown as it is.
  bool template_image = false;
  std::string tooltip;  // also the item's title
  // A click on the item, with the position the tray reports (0, 0 when it reports none).
  std::function<void(int x, int y)> activate;
  // Called once, from the main loop, when no tray host is there when the item starts.
  std::function<void()> no_host;
};

class StatusItem {
 public:
  virtual ~StatusItem() = default;
};

// The platform's StatusNotifierItem on the session bus, without a menu: it owns
// "org.kde.StatusNotifierItem-<pid>-<n>", exports /StatusNotifierItem and registers with the
// StatusNotifierWatcher, again each time the watcher comes back. Activate, SecondaryActivate and
// ContextMenu all report a click: the popover is the item's only menu. Without a session bus or a
// watcher the item still exists and `no_host` is called. Main thread (the GLib main context) only.
std::unique_ptr<StatusItem> make_status_notifier_item(StatusItemConfig config);

// The icon as the item's IconPixmap wants it: ARGB32, straight alpha, in network byte order.
std::string argb32_network_order(const Image& image);

}  // namespace tavrinel::popover
