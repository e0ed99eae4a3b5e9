#include "popover/placement.h"

#include <algorithm>

namespace tavrinel::popover {

std::optional<PixelRect> tray_rect_from_click(int x, int y) {
  if (x == 0 && y == 0) {
    return std::nullopt;
  }
  return PixelRect{x, y, 1, 1};
}

PanelPlacement place_panel(const std::optional<PixelRect>& tray, const PixelRect& monitor,
                           const PixelRect& workarea, int scale) {
  scale = std::max(scale, 1);
  const int right_bound = monitor.x + monitor.width - (kPanelWidth + kScreenMargin) * scale;
  PanelPlacement placement;
  placement.max_height = std::max(workarea.height - kHeightMargin * scale, scale);
  int x = 0;
  if (tray) {
    x = tray->x + tray->width / 2 - kPanelWidth / 2 * scale;
    // A tray at the bottom of the screen opens the panel upwards, 1 pixel above the click.
    placement.upward = tray->y > monitor.y + monitor.height / 2;
    // Never over the bar that holds the tray: the panel stays inside the work area's top or
    // bottom edge, whichever it grows from.
    placement.y = placement.upward ? std::min(tray->y - scale, workarea.y + workarea.height)
                                   : std::max(tray->y + tray->height + scale, workarea.y);
  } else {
    x = right_bound;
    placement.y = std::max(monitor.y, workarea.y);
  }
  if (x <= monitor.x + kScreenMargin * scale) {
    x = monitor.x + kScreenMargin * scale;
  }
  placement.x = std::min(x, right_bound);
  return placement;
}

int panel_top(const PanelPlacement& placement, int height) {
  return placement.upward ? placement.y - height : placement.y;
}

}  // namespace tavrinel::popover
