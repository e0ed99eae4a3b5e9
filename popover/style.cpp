/*
 * Maps the system's major version to card and button looks. Cards and buttons ask the same
 * `has_glass` test, so both switch to glass together at 26.
 */
#include "popover/style.h"

namespace tavrinel::popover {
namespace {

constexpr double kCardFillOpacity = 0.07;

bool has_glass(const platform::OsVersion& system) {
  return system.major >= 26;
}

}  // namespace

const Color& accent() {
  static const Color color{198, 244, 50};
  return color;
}

const Color& on_accent() {
  static const Color color{10, 10, 11};
  return color;
}

const Color& ok() {
  static const Color color{74, 222, 128};
  return color;
}

CardBackground card_background(const platform::OsVersion& system, double radius) {
  if (has_glass(system)) {
    return {Material::Glass, std::nullopt, radius};
  }
  return {Material::Fill, Color{255, 255, 255, kCardFillOpacity}, radius};
}

ButtonStyle action_button_style(const platform::OsVersion& system, bool prominent) {
  // Plain buttons keep tint and foreground unset. For example, 13 gives Bordered with the System
  // shape, 14 gives Bordered with Capsule, and 26 gives Glass with the shape left at its System
  // default.
  ButtonStyle style;
  if (has_glass(system)) {
    style.kind = prominent ? ButtonKind::GlassProminent : ButtonKind::Glass;
  } else {
    style.kind = prominent ? ButtonKind::BorderedProminent : ButtonKind::Bordered;
    // The capsule shape exists from 14 on; 13 keeps the system's rounded shape.
    style.shape = system.major >= 14 ? ButtonShape::Capsule : ButtonShape::System;
  }
  if (prominent) {
    style.tint = accent();
    style.foreground = on_accent();
  }
  return style;
}

}  // namespace tavrinel::popover
