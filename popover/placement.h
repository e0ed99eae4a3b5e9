#pragma once

// Where the panel goes: under the status item, or at the top right of the work area when the
// tray gave no position. All figures are physical pixels, so a scaled screen places it right.

#include <optional>

namespace tavrinel::popover {

struct PixelRect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  bool operator==(const PixelRect&) const = default;
};

struct PanelPlacement {
  int x = 0;
  int y = 0;            // the top edge, or the bottom edge when `upward`
  bool upward = false;  // the tray is low on the screen: the panel grows up from `y`
  int max_height = 0;   // the work area's height less the margin
  bool operator==(const PanelPlacement&) const = default;
};

inline constexpr int kPanelWidth = 360;  // logical pixels
inline constexpr int kScreenMargin = 8;
inline constexpr int kHeightMargin = 16;

// A tray host reports only the click's position: a one-pixel rectangle there, or none for (0, 0).
std::optional<PixelRect> tray_rect_from_click(int x, int y);

// The panel's position on `monitor` with work area `workarea` and scale factor `scale`.
// Under the tray: centred under it, one pixel below it, but never above the work area's top (nor,
// for a tray at the bottom, below the work area's bottom). Without a tray: at the top of the work
// area, 368 logical pixels from the right edge. Either way the left edge stays at least 8 from
// the monitor's left edge and at most 368 from its right edge, the right bound applied last.
PanelPlacement place_panel(const std::optional<PixelRect>& tray, const PixelRect& monitor,
                           const PixelRect& workarea, int scale);

// The top edge of a panel `height` high placed by `placement`.
int panel_top(const PanelPlacement& placement, int height);

}  // namespace tavrinel::popover
