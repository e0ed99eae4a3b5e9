// Where the panel opens, in physical pixels, and the status item's picture as the tray wants it.

#include "popover/placement.h"
#include "popover/gtk_face.h"
#include "popover/status_item.h"

#include <gtest/gtest.h>

namespace tavrinel::popover {
namespace {

TEST(Placement, UnderTheTrayClickClampedToTheScreen) {
  const PixelRect monitor{0, 0, 1440, 900};
  const PixelRect workarea{0, 24, 1440, 876};
  struct Case {
    int click_x, click_y, scale;
    PanelPlacement expected;
  };
  const Case cases[] = {
      // Centred under the click, under the 24-high bar the click was in.
      {700, 12, 1, {520, 24, false, 860}},
      // Near the right edge: 368 from it, not centred.
      {1430, 12, 1, {1072, 24, false, 860}},
      // Near the left edge: 8 from it, not -80.
      {100, 12, 1, {8, 24, false, 860}},
      // A tray at the bottom: the panel grows upwards from 1 pixel above the click.
      {700, 890, 1, {520, 889, true, 860}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(place_panel(tray_rect_from_click(c.click_x, c.click_y), monitor, workarea, c.scale),
              c.expected)
        << c.click_x << "," << c.click_y;
  }
  // Scale 2: every logical figure doubles, positions stay physical.
  const PixelRect big{0, 0, 2880, 1800};
  EXPECT_EQ(place_panel(tray_rect_from_click(2860, 20), big, PixelRect{0, 48, 2880, 1752}, 2),
            (PanelPlacement{2880 - 736, 48, false, 1752 - 32}));
}

TEST(Placement, NeverOverTheBarThatHoldsTheTray) {
  const PixelRect monitor{0, 0, 1280, 1000};
  struct Case {
    PixelRect workarea;
    int click_y;
    int y;
    bool upward;
  };
  const Case cases[] = {
      // A top bar 28 high, clicked in its middle: the panel starts where the work area does.
      {{0, 28, 1280, 972}, 12, 28, false},
      // A click low in a thin bar: 1 pixel below it, inside the work area already.
      {{0, 20, 1280, 980}, 22, 24, false},
      // A bottom bar 40 high: the panel ends where the work area does.
      {{0, 0, 1280, 960}, 990, 960, true},
      {{0, 0, 1280, 960}, 950, 949, true},
  };
  for (const Case& c : cases) {
    const PanelPlacement placed =
        place_panel(tray_rect_from_click(1000, c.click_y), monitor, c.workarea, 1);
    EXPECT_EQ(placed.y, c.y) << c.click_y;
    EXPECT_EQ(placed.upward, c.upward) << c.click_y;
  }
}

TEST(Placement, WithoutATrayPositionTopRightOfTheWorkArea) {
  EXPECT_EQ(tray_rect_from_click(0, 0), std::nullopt);
  EXPECT_EQ(tray_rect_from_click(0, 5), (PixelRect{0, 5, 1, 1}));
  const PanelPlacement placed =
      place_panel(std::nullopt, PixelRect{1920, 0, 1280, 1024}, PixelRect{1920, 30, 1280, 994}, 1);
  EXPECT_EQ(placed, (PanelPlacement{1920 + 1280 - 368, 30, false, 994 - 16}));
  EXPECT_EQ(panel_top(placed, 500), 30);
  EXPECT_EQ(panel_top(PanelPlacement{0, 889, true, 860}, 500), 389);
}

TEST(StatusItemPicture, Argb32InNetworkOrder) {
  Image image{2, 1, {0x10, 0x20, 0x30, 0xff, 0xaa, 0xbb, 0xcc, 0x80}};
  EXPECT_EQ(argb32_network_order(image), std::string("\xff\x10\x20\x30\x80\xaa\xbb\xcc", 8));
  Image broken{2, 2, {1, 2, 3}};  // fewer bytes than its size says: nothing is sent
  EXPECT_EQ(argb32_network_order(broken), "");
  EXPECT_EQ(argb32_network_order(Image{}), "");
}

TEST(StatusItemPicture, MarkOnItsTile) {
  Image icon = mark_icon(22);
  ASSERT_EQ(icon.width, 22);
  ASSERT_EQ(icon.rgba.size(), 22u * 22 * 4);
  auto pixel = [&](int x, int y) { return &icon.rgba[(y * 22 + x) * 4]; };
  EXPECT_EQ(pixel(0, 0)[3], 0);  // the tile's rounded corner
  // The tile's edge, left of the blocks, is the accent colour.
  EXPECT_EQ(std::vector<std::uint8_t>(pixel(1, 11), pixel(1, 11) + 4),
            (std::vector<std::uint8_t>{198, 244, 50, 255}));
  // The middle of the bottom block is the dark on-accent colour.
  EXPECT_LT(pixel(11, 15)[0], 60);
  EXPECT_EQ(mark_icon(0).width, 0);
}

}  // namespace
}  // namespace tavrinel::popover
