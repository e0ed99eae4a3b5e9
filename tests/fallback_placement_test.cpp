// Where the fallback window goes under or above the status icon: a pure function of the icon's
// frame, the window's size, the scale and the monitor.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "src/fallback_tray.h"

namespace tavrinel {
namespace {

TEST(FallbackPlacement, UnderOrAboveTheIconKeptInsideTheWorkArea) {
  constexpr double nan = std::numeric_limits<double>::quiet_NaN();
  constexpr auto max = std::numeric_limits<std::int32_t>::max();
  // The second rectangle is the work area: it starts at 48 and is 1900 high, so its bottom is
  // 1948, not 2000.
  const platform::Monitor wide{{0, 0, 3000, 2000}, {0, 48, 3000, 1900}, 2.0};
  const platform::Monitor plain{{0, 0, 1000, 1000}, {0, 0, 1000, 1000}, 1.0};
  const platform::Monitor left_of_primary{{-1000, 0, 1000, 1000}, {-1000, 0, 1000, 1000}, 1.0};
  const platform::Monitor far_away{{1e12, 0, 4000, 2000}, {1e12, 0, 4000, 2000}, 1.0};
  struct Case {
    const char* what;
    platform::PixelRect icon;
    platform::PixelSize window;
    // This scale sets the margins, not the monitor's own: the "scale 1" row runs on a monitor of
    // scale 2 and still expects margins of 8 and 6.
    double scale;
    platform::Monitor monitor;
    WindowPosition expected;
  };
  // The window is centred on the icon: 1000 + 40/2 - 720/2 = 660, and starts 6 * 2 below it: 48 +
  // 12 = 60. At the right edge 2610 is held to 3000 - 720 - 16 = 2264. Above a low icon, 1950 -
  // 1240 - 12 = 698 is held to 1948 - 1240 - 12 = 696.
  const std::vector<Case> cases = {
      {"worked example", {1000, 0, 40, 48}, {720, 1240}, 2, wide, {660, 60}},
      {"worked example, right edge", {2950, 0, 40, 48}, {720, 1240}, 2, wide, {2264, 60}},
      {"lower half: 12 above the icon", {1000, 1500, 40, 48}, {720, 1240}, 2, wide, {660, 248}},
      {"lower half, held 12 over the bottom",
       {1000, 1950, 40, 48},
       {720, 1240},
       2,
       wide,
       {660, 696}},
      {"too wide: 16 in from the left", {2950, 0, 40, 48}, {3000, 1240}, 2, wide, {16, 60}},
      {"too tall: 12 under the top", {1000, 0, 40, 48}, {720, 2000}, 2, wide, {660, 60}},
      {"scale 1: margins 8 and 6", {2950, 0, 40, 48}, {720, 1240}, 1, wide, {2272, 54}},
      {"half rounds up", {100, 0, 1, 0}, {2, 2}, 1, plain, {100, 6}},
      {"negative half rounds away from zero",
       {-500, 10, 0, 0},
       {1, 1},
       1,
       left_of_primary,
       {-501, 16}},
      {"not a number gives 0", {nan, nan, 40, 48}, {720, 1240}, 2, wide, {0, 0}},
      {"saturated at the 32-bit limit", {1e12, 10, 0, 0}, {10, 10}, 1, far_away, {max, 16}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(window_position_under_icon(c.icon, c.window, c.scale, c.monitor), c.expected)
        << c.what;
  }
}

}  // namespace
}  // namespace tavrinel
