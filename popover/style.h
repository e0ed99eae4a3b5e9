#pragma once

// The popover's shared look: three named colours, the card background and the button style, each
// chosen by the system version. The renderer draws what these describe; the popover is always
// drawn dark, so the values are meant for a dark background.

#include "platform/os_version/os_version.h"

#include <cstdint>
#include <optional>

namespace tavrinel::popover {

struct Color {
  std::uint8_t red = 0;
  std::uint8_t green = 0;
  std::uint8_t blue = 0;
  double alpha = 1.0;
  bool operator==(const Color&) const = default;
};

// sRGB, full opacity.
const Color& accent();     // #c6f432, the signal colour: prominent buttons, switches, links
const Color& on_accent();  // #0a0a0b, text and marks drawn on `accent`
const Color& ok();         // #4ade80, ready, connected and up-to-date signs

enum class Material { Glass, Fill };

struct CardBackground {
  Material material = Material::Fill;
  std::optional<Color> fill;  // Fill: white at 7 % opacity
  double radius = 0;          // continuous corners
  bool operator==(const CardBackground&) const = default;
};

// Every card passes the radius 18; the card adds no padding of its own.
CardBackground card_background(const platform::OsVersion& system, double radius);

enum class ButtonKind { GlassProminent, Glass, BorderedProminent, Bordered };
enum class ButtonShape { System, Capsule };

struct ButtonStyle {
  ButtonKind kind = ButtonKind::Bordered;
  ButtonShape shape = ButtonShape::System;
  std::optional<Color> tint;        // `accent` on prominent buttons
  std::optional<Color> foreground;  // `on_accent` on prominent buttons
  bool operator==(const ButtonStyle&) const = default;
};

ButtonStyle action_button_style(const platform::OsVersion& system, bool prominent);

}  // namespace tavrinel::popover
