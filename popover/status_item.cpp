// The popover's status item over the platform's StatusNotifierItem: an item without a menu, so
// that every activation of it, whichever button, opens the popover under the reported point.

#include "popover/status_item.h"

#include <glib.h>

#include <cstdio>
#include <utility>

#include "platform/tray/status_item.h"

namespace tavrinel::popover {
namespace {

constexpr const char* kItemId = "tavrinel-helper";

class PlatformStatusItem final : public StatusItem {
 public:
  explicit PlatformStatusItem(StatusItemConfig config) : config_(std::move(config)) {
    platform::StatusItemOptions options;
    options.id = kItemId;
    options.icon_rgba =
        platform::RgbaIcon{config_.icon.width, config_.icon.height, config_.icon.rgba};
    options.template_image = config_.template_image;
    options.tooltip = config_.tooltip;
    options.on_event = [this](const platform::TrayEvent& event) {
      if (event.kind != platform::TrayEvent::Kind::Click || !config_.activate) {
        return;
      }
      // The host's point is a one-pixel rectangle there; no rectangle means it reported (0, 0).
      const int x = event.icon_rect ? static_cast<int>(event.icon_rect->x) : 0;
      const int y = event.icon_rect ? static_cast<int>(event.icon_rect->y) : 0;
      config_.activate(x, y);
    };
    options.on_no_host = [this] {
      if (config_.no_host) {
        config_.no_host();
      }
    };
    auto item = platform::make_status_notifier_item(std::move(options));
    if (item) {
      item_ = std::move(*item);
      return;
    }
    // Nothing in the desktop can show the item: the face still has to be reachable.
    std::fprintf(stderr, "[popover] no status item: %s\n", item.error().message.c_str());
    if (config_.no_host) {
      no_host_source_ = g_idle_add(
          [](gpointer self_pointer) -> gboolean {
            auto* self = static_cast<PlatformStatusItem*>(self_pointer);
            self->no_host_source_ = 0;
            self->config_.no_host();
            return G_SOURCE_REMOVE;
          },
          this);
    }
  }

  ~PlatformStatusItem() override {
    if (no_host_source_ != 0) {
      g_source_remove(no_host_source_);
    }
  }

 private:
  StatusItemConfig config_;
  std::unique_ptr<platform::StatusItem> item_;
  guint no_host_source_ = 0;
};

}  // namespace

std::string argb32_network_order(const Image& image) {
  const auto argb =
      platform::argb32_network_order(platform::RgbaIcon{image.width, image.height, image.rgba});
  return {argb.begin(), argb.end()};
}

std::unique_ptr<StatusItem> make_status_notifier_item(StatusItemConfig config) {
  return std::make_unique<PlatformStatusItem>(std::move(config));
}

}  // namespace tavrinel::popover
