/*
 * Checks the fixed colours and the two functions that choose a card background and a button style
 * from the system's number. The expected values are written out, so a moved threshold shows here:
 * capsule buttons start at 14, and glass replaces fills and borders at 26.
 */
#include "popover/style.h"

#include <gtest/gtest.h>

namespace tavrinel::popover {
namespace {

using platform::OsVersion;

TEST(Style, NamedColours) {
  EXPECT_EQ(accent(), (Color{198, 244, 50, 1.0}));
  EXPECT_EQ(on_accent(), (Color{10, 10, 11, 1.0}));
  EXPECT_EQ(ok(), (Color{74, 222, 128, 1.0}));
  EXPECT_EQ(&accent(), &accent());  // made once, shared
}

TEST(Style, CardBackgroundBySystem) {
  const Color white_7{255, 255, 255, 0.07};
  EXPECT_EQ(card_background(OsVersion{13, 0, 0}, 18),
            (CardBackground{Material::Fill, white_7, 18}));
  // The last fill case sits just under the threshold: 25.9 must not round up to glass.
  EXPECT_EQ(card_background(OsVersion{25, 9, 0}, 18),
            (CardBackground{Material::Fill, white_7, 18}));
  EXPECT_EQ(card_background(OsVersion{26, 0, 0}, 18),
            (CardBackground{Material::Glass, std::nullopt, 18}));
}

TEST(Style, ButtonStyleBySystem) {
  // Prominent rows carry the accent pair, the others leave both colours unset. At 26 the shape
  // goes back to System, so Capsule holds only from 14 up to 26.
  const struct {
    OsVersion system;
    bool prominent;
    ButtonStyle style;
  } rows[] = {
      {{13, 0, 0},
       true,
       {ButtonKind::BorderedProminent, ButtonShape::System, accent(), on_accent()}},
      {{13, 6, 0}, false, {ButtonKind::Bordered, ButtonShape::System, std::nullopt, std::nullopt}},
      {{14, 0, 0},
       true,
       {ButtonKind::BorderedProminent, ButtonShape::Capsule, accent(), on_accent()}},
      {{14, 0, 0}, false, {ButtonKind::Bordered, ButtonShape::Capsule, std::nullopt, std::nullopt}},
      {{25, 0, 0},
       true,
       {ButtonKind::BorderedProminent, ButtonShape::Capsule, accent(), on_accent()}},
      {{26, 0, 0}, true, {ButtonKind::GlassProminent, ButtonShape::System, accent(), on_accent()}},
      {{26, 1, 0}, false, {ButtonKind::Glass, ButtonShape::System, std::nullopt, std::nullopt}},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(action_button_style(row.system, row.prominent), row.style)
        << row.system.major << " prominent " << row.prominent;
  }
}

}  // namespace
}  // namespace tavrinel::popover
