/*
 * Shows the popover as a GTK window and keeps it in step with the model. A model change queues one
 * render, which builds a fresh tree of view nodes, matches it by key against the widgets already
 * there, changes only what differs and fits the window's height to the content. Clicks run the
 * action stored in the node or send an event; a switch then goes back to what the model says. A
 * tray click supplies the point from which the window is placed, and the position is set again
 * when the window is mapped or an upward panel changes height. All of it belongs on the GTK main
 * thread, and without a display a face that does nothing takes its place.
 */
#include "popover/gtk_face.h"

#include "popover/events.h"
#include "popover/placement.h"
#include "popover/style.h"
#include "popover/view_tree.h"
#include "popover/x11_panel.h"

#include <cairo.h>
#include <gtkmm.h>
#include <gtkmm/init.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <map>
#include <mutex>
#include <set>

namespace tavrinel::popover {
namespace {

using Clock = std::chrono::steady_clock;

// A show within this time of a hide does nothing: the click on the status item that took the
// focus away from the panel must not open it again.
constexpr std::chrono::milliseconds kReopenGuard{400};
constexpr int kMenuRowMinHeight = 36;
// The picture's side and the white border around it, in logical pixels. The whole QR area is 196 +
// 2 × 12 = 220 pixels square.
constexpr int kQrSide = 196;
constexpr int kQrPad = 12;
constexpr double kPi = 3.14159265358979323846;

// The panel's fixed look. The named colours come from style.cpp (defined ahead of this sheet);
// the looks of cards and action buttons, which depend on the system version, are the classes of
// `Looks` below. A rule here wins over the theme only in the properties it names, so a control
// the theme paints is reset in every property the theme sets: its switch knob, say, is a
// gradient background image with a border, pulled 1 px outside the track by a negative margin.
constexpr const char* kCss = R"(
window.tavrinel-popover { background-color: #1d1d1f; color: rgba(255,255,255,0.92); }
window.tavrinel-popover label { color: rgba(255,255,255,0.92); }
window.tavrinel-popover label.tone-secondary { color: rgba(255,255,255,0.55); }
window.tavrinel-popover label.tone-ok { color: @tv_ok; }
window.tavrinel-popover label.tone-accent { color: @tv_accent; }
window.tavrinel-popover label.tone-orange { color: #ff9f0a; }
window.tavrinel-popover label.tone-onaccent { color: @tv_on_accent; }
window.tavrinel-popover scrolledwindow, window.tavrinel-popover viewport { background: none; }
window.tavrinel-popover .card.bordered { border: 1px solid alpha(@tv_accent, 0.8); }
window.tavrinel-popover button { min-height: 0; min-width: 0; box-shadow: none; text-shadow: none;
  background-image: none; border: none; outline: none; }
window.tavrinel-popover button.prominent { padding: 5px 14px; }
window.tavrinel-popover button.plain { padding: 5px 14px; }
window.tavrinel-popover button.plain.small { padding: 3px 10px; }
window.tavrinel-popover button.plain.tone-orange,
window.tavrinel-popover button.plain.tone-orange:hover {
  background-color: rgba(255,159,10,0.28); }
window.tavrinel-popover button.plain.tone-orange label { color: #ff9f0a; }
window.tavrinel-popover button.borderless { background: none; padding: 0; }
window.tavrinel-popover button.close { padding: 0; }
window.tavrinel-popover .menu-row { background: none; border-radius: 10px; padding: 0; }
window.tavrinel-popover button.menu-row:hover { background: none; }
window.tavrinel-popover .menu-row.hover, window.tavrinel-popover button.menu-row.hover:hover {
  background-color: rgba(255,255,255,0.1); }
window.tavrinel-popover switch { background-color: rgba(255,255,255,0.22); border: none;
  border-radius: 999px; }
window.tavrinel-popover switch:checked { background-color: @tv_accent; }
window.tavrinel-popover switch slider { background-color: #ffffff; background-image: none;
  border: none; border-radius: 999px; min-width: 18px; min-height: 18px; margin: 2px;
  box-shadow: none; }
window.tavrinel-popover switch:disabled { opacity: 0.45; }
window.tavrinel-popover separator { background-color: rgba(255,255,255,0.16); min-height: 1px; }
window.tavrinel-popover separator.divider { opacity: 0.5; }
window.tavrinel-popover separator.rule { background-color: rgba(255,255,255,0.12); }
window.tavrinel-popover label.pill { background-color: @tv_accent; color: @tv_on_accent;
  border-radius: 999px; padding: 5px 11px; }
)";

// Colour channels from 0 to 1, the range Cairo takes, with straight alpha.
struct Rgba {
  double r, g, b, a;
};

Rgba rgba(const Color& color) {
  return {color.red / 255.0, color.green / 255.0, color.blue / 255.0, color.alpha};
}

// The drawn counterpart of the tone rules in kCss: 0.92 and 0.55 white, and 255, 159, 10 for
// #ff9f0a. A tone changed in one place must change in the other, or icons and labels of the same
// tone will differ.
Rgba tone_rgba(Tone tone) {
  switch (tone) {
    case Tone::Primary:
      return {1, 1, 1, 0.92};
    case Tone::Secondary:
      return {1, 1, 1, 0.55};
    case Tone::Ok:
      return rgba(ok());
    case Tone::Accent:
      return rgba(accent());
    case Tone::OnAccent:
      return rgba(on_accent());
    case Tone::Orange:
      return {1, 159 / 255.0, 10 / 255.0, 1};
  }
  return {1, 1, 1, 1};
}

// The sheet has no rule for "tone-primary": such a label falls back to the general label colour,
// which is the primary one. The other names must match the sheet's selectors letter by letter.
const char* tone_class(Tone tone) {
  switch (tone) {
    case Tone::Primary:
      return "tone-primary";
    case Tone::Secondary:
      return "tone-secondary";
    case Tone::Ok:
      return "tone-ok";
    case Tone::Accent:
      return "tone-accent";
    case Tone::OnAccent:
      return "tone-onaccent";
    case Tone::Orange:
      return "tone-orange";
  }
  return "tone-primary";
}

void set_source(cairo_t* cr, const Rgba& color) {
  cairo_set_source_rgba(cr, color.r, color.g, color.b, color.a);
}

// Adds a closed rounded rectangle to the current path without painting it, so several can be
// filled together. The radius is cut to half the shorter side: 18 asked for on a 20 × 10 box
// becomes 5. The new sub-path keeps Cairo from drawing a line from the previous point to the first
// arc. The arcs run clockwise from the top right corner, as angles grow clockwise with y pointing
// down.
void rounded_rect(cairo_t* cr, double x, double y, double w, double h, double r) {
  r = std::min({r, w / 2, h / 2});
  cairo_new_sub_path(cr);
  cairo_arc(cr, x + w - r, y + r, r, -kPi / 2, 0);
  cairo_arc(cr, x + w - r, y + h - r, r, 0, kPi / 2);
  cairo_arc(cr, x + r, y + h - r, r, kPi / 2, kPi);
  cairo_arc(cr, x + r, y + r, r, kPi, 3 * kPi / 2);
  cairo_close_path(cr);
}

// The product mark in the top left square of side min(w, h), from its 1024-unit geometry.
void draw_mark(cairo_t* cr, double w, double h) {
  struct Block {
    double x, y, w, h, r;
  };
  static constexpr Block kBlocks[] = {{262, 318, 500, 250, 96}, {168, 452, 180, 290, 86},
                                      {676, 452, 180, 290, 86}, {300, 556, 424, 186, 44},
                                      {244, 726, 44, 76, 16},   {736, 726, 44, 76, 16}};
  static constexpr double kPointer[][2] = {{456, 378},     {456, 602.2},   {513, 549},
                                           {554.8, 640.2}, {596.6, 621.2}, {554.8, 533.8},
                                           {630.8, 533.8}};
  // Converts the 1024-unit geometry to pixels. At a side of 38 the factor is about 0.0371, so the
  // first block's left edge at 262 lands near 9.7 and its width of 500 becomes about 18.6.
  const double s = std::min(w, h) / 1024.0;
  cairo_save(cr);
  // The blocks overlap and share one path. With the winding rule, and all of them drawn in the
  // same direction, they fill as one shape; the even-odd rule would leave holes where two overlap.
  cairo_set_fill_rule(cr, CAIRO_FILL_RULE_WINDING);
  cairo_new_path(cr);
  for (const Block& b : kBlocks) {
    rounded_rect(cr, b.x * s, b.y * s, b.w * s, b.h * s, b.r * s);
  }
  set_source(cr, rgba(on_accent()));
  cairo_fill(cr);
  cairo_new_path(cr);
  cairo_move_to(cr, kPointer[0][0] * s, kPointer[0][1] * s);
  for (std::size_t i = 1; i < std::size(kPointer); ++i) {
    cairo_line_to(cr, kPointer[i][0] * s, kPointer[i][1] * s);
  }
  cairo_close_path(cr);
  set_source(cr, rgba(accent()));
  // The path is kept for the stroke that follows. Stroked in the same colour with round joins, the
  // pointer gets rounded corners and grows by half the line width, 11.4 units, on each side.
  cairo_fill_preserve(cr);
  cairo_set_line_width(cr, 22.8 * s);
  cairo_set_line_cap(cr, CAIRO_LINE_CAP_BUTT);
  cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
  cairo_set_miter_limit(cr, 10);
  cairo_stroke(cr);
  cairo_restore(cr);
}

// The corner radius is 11 on a 38-pixel tile and scales with it: at 22 pixels it is about 6.4.
void draw_mark_tile(cairo_t* cr, double side) {
  rounded_rect(cr, 0, 0, side, side, 11 * side / 38);
  set_source(cr, rgba(accent()));
  cairo_fill(cr);
  draw_mark(cr, side, side);
}

// Coordinates are fixed for the 34 × 34 area that create() asks for. The phone's body is centred
// on (17, 17): 11.75 + 10.5 / 2 across and 7.75 + 18.5 / 2 down.
void draw_phone_tile(cairo_t* cr) {
  rounded_rect(cr, 0, 0, 34, 34, 10);
  set_source(cr, {1, 1, 1, 0.1});
  cairo_fill(cr);
  set_source(cr, tone_rgba(Tone::Primary));
  cairo_set_line_width(cr, 1.5);
  rounded_rect(cr, 11.75, 7.75, 10.5, 18.5, 2.5);
  cairo_stroke(cr);
  cairo_move_to(cr, 15.5, 23);
  cairo_line_to(cr, 18.5, 23);
  cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
  cairo_stroke(cr);
}

void draw_link_icon(cairo_t* cr, bool bluetooth, const Rgba& color) {
  set_source(cr, color);
  cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
  cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
  if (bluetooth) {
    // One unbroken line through six points, halved to fit the 12 × 12 frame: (12, 22) becomes (6,
    // 11).
    static constexpr double kGlyph[][2] = {{7, 7}, {17, 17}, {12, 22}, {12, 2}, {17, 7}, {7, 17}};
    cairo_set_miter_limit(cr, 10);
    cairo_set_line_width(cr, 1.2);
    cairo_move_to(cr, kGlyph[0][0] * 0.5, kGlyph[0][1] * 0.5);
    for (std::size_t i = 1; i < std::size(kGlyph); ++i) {
      cairo_line_to(cr, kGlyph[i][0] * 0.5, kGlyph[i][1] * 0.5);
    }
    cairo_stroke(cr);
    return;
  }
  // Three arcs and a dot, fanning up from the bottom centre of the 12 × 12 frame.
  cairo_set_line_width(cr, 1.4);
  // The arcs share the centre (6, 10.5) and span the quarter circle around straight up, from -135°
  // to -45°. The largest reaches up to 10.5 - 9.2 = 1.3.
  for (double radius : {3.2, 6.2, 9.2}) {
    cairo_new_sub_path(cr);
    cairo_arc(cr, 6, 10.5, radius, -kPi * 3 / 4, -kPi / 4);
    cairo_stroke(cr);
  }
  cairo_arc(cr, 6, 10.5, 1.1, 0, 2 * kPi);
  cairo_fill(cr);
}

// Drawn for an 11 × 11 area: the outline is symmetric about x = 5.5, and the tick inside it is a
// separate path, so it can have round ends.
void draw_shield(cairo_t* cr, const Rgba& color) {
  set_source(cr, color);
  cairo_set_line_width(cr, 1.1);
  cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
  cairo_move_to(cr, 5.5, 0.8);
  cairo_line_to(cr, 10, 2.4);
  cairo_curve_to(cr, 10, 6.8, 8.4, 9, 5.5, 10.4);
  cairo_curve_to(cr, 2.6, 9, 1, 6.8, 1, 2.4);
  cairo_close_path(cr);
  cairo_stroke(cr);
  cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
  cairo_move_to(cr, 3.6, 5.4);
  cairo_line_to(cr, 5, 6.9);
  cairo_line_to(cr, 7.6, 3.9);
  cairo_stroke(cr);
}

// Three finder squares and a few modules: the QR symbol of the "Show code & QR" button.
void draw_qr_glyph(cairo_t* cr, const Rgba& color) {
  set_source(cr, color);
  cairo_set_line_width(cr, 1.2);
  // An outline of 4.8 with a line of 1.2 covers 0.6 more on each side, so each finder square
  // measures 6. The one at 7.6 ends at 7.6 + 4.8 + 0.6 = 13, the edge of the glyph's area.
  for (auto [x, y] : {std::pair{0.6, 0.6}, std::pair{7.6, 0.6}, std::pair{0.6, 7.6}}) {
    cairo_rectangle(cr, x, y, 4.8, 4.8);
    cairo_stroke(cr);
    cairo_rectangle(cr, x + 1.7, y + 1.7, 1.6, 1.6);
    cairo_fill(cr);
  }
  for (auto [x, y] : {std::pair{8.0, 8.0}, std::pair{11.0, 8.0}, std::pair{9.5, 9.5},
                      std::pair{8.0, 11.0}, std::pair{11.0, 11.0}}) {
    cairo_rectangle(cr, x, y, 2, 2);
    cairo_fill(cr);
  }
}

void draw_xmark(cairo_t* cr, double side) {
  set_source(cr, tone_rgba(Tone::Primary));
  cairo_set_line_width(cr, 1.8);
  cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
  // The cross reaches 3.5 pixels from the middle whatever the side: at 22 it runs from 7.5 to
  // 14.5.
  const double a = side / 2 - 3.5;
  const double b = side / 2 + 3.5;
  cairo_move_to(cr, a, a);
  cairo_line_to(cr, b, b);
  cairo_move_to(cr, b, a);
  cairo_line_to(cr, a, b);
  cairo_stroke(cr);
}

// Premultiplied native-endian ARGB32, as Cairo wants it.
cairo_surface_t* image_surface(const Image& image) {
  // The caller owns the surface and must destroy it. Cairo asks for a flush before its pixels are
  // touched directly and for mark_dirty afterwards, so that it does not go on using older
  // contents.
  cairo_surface_t* surface =
      cairo_image_surface_create(CAIRO_FORMAT_ARGB32, image.width, image.height);
  cairo_surface_flush(surface);
  unsigned char* data = cairo_image_surface_get_data(surface);
  const int stride = cairo_image_surface_get_stride(surface);
  for (int y = 0; y < image.height; ++y) {
    // Rows are found by the surface's stride in bytes, which Cairo chooses and which may be more
    // than width × 4. The source has no padding between its rows.
    auto* row = reinterpret_cast<std::uint32_t*>(data + static_cast<std::ptrdiff_t>(y) * stride);
    for (int x = 0; x < image.width; ++x) {
      const std::uint8_t* p = &image.rgba[(static_cast<std::size_t>(y) * image.width + x) * 4];
      const std::uint32_t a = p[3];
      // Multiplies a channel by alpha with rounding: 200 at alpha 128 gives (200 × 128 + 127) /
      // 255 = 100. No result exceeds its alpha, as premultiplied pixels require.
      auto pre = [a](std::uint32_t c) { return (c * a + 127) / 255; };
      row[x] = (a << 24) | (pre(p[0]) << 16) | (pre(p[1]) << 8) | pre(p[2]);
    }
  }
  cairo_surface_mark_dirty(surface);
  return surface;
}

void set_accessible_label(Gtk::Widget& widget, const std::string& label) {
  // An empty label must be reset and not merely skipped: widgets are reused between renders and
  // would otherwise keep the label of the earlier node.
  if (label.empty()) {
    gtk_accessible_reset_property(GTK_ACCESSIBLE(widget.gobj()), GTK_ACCESSIBLE_PROPERTY_LABEL);
  } else {
    gtk_accessible_update_property(GTK_ACCESSIBLE(widget.gobj()), GTK_ACCESSIBLE_PROPERTY_LABEL,
                                   label.c_str(), -1);
  }
}

void set_font(Gtk::Label& label, const Font& font) {
  PangoAttrList* list = pango_attr_list_new();
  // An absolute size counts in pixels and not points, so the desktop's font resolution does not
  // change the layout. Pango takes it in units of 1/1024: size 13 becomes 13312.
  pango_attr_list_insert(list,
                         pango_attr_size_new_absolute(static_cast<int>(font.size * PANGO_SCALE)));
  PangoWeight weight = PANGO_WEIGHT_NORMAL;
  switch (font.weight) {
    case Weight::Regular:
      break;
    case Weight::Medium:
      weight = PANGO_WEIGHT_MEDIUM;
      break;
    case Weight::Semibold:
      weight = PANGO_WEIGHT_SEMIBOLD;
      break;
    case Weight::Bold:
      weight = PANGO_WEIGHT_BOLD;
      break;
  }
  pango_attr_list_insert(list, pango_attr_weight_new(weight));
  if (font.mono) {
    pango_attr_list_insert(list, pango_attr_family_new("monospace"));
  }
  if (font.kerning != 0) {
    pango_attr_list_insert(
        list, pango_attr_letter_spacing_new(static_cast<int>(font.kerning * PANGO_SCALE)));
  }
  // The label takes its own reference to the list, so the one made here is given back. The whole
  // list replaces the former one, and attributes this font does not name are gone.
  gtk_label_set_attributes(label.gobj(), list);
  pango_attr_list_unref(list);
}

// Takes off every other tone class as it puts one on, since a reused widget may still wear the
// tone of its last node.
void set_tone_class(Gtk::Widget& widget, Tone tone) {
  for (Tone each :
       {Tone::Primary, Tone::Secondary, Tone::Ok, Tone::Accent, Tone::OnAccent, Tone::Orange}) {
    if (each == tone) {
      widget.add_css_class(tone_class(each));
    } else {
      widget.remove_css_class(tone_class(each));
    }
  }
}

void set_class(Gtk::Widget& widget, const char* name, bool on) {
  if (on) {
    widget.add_css_class(name);
  } else {
    widget.remove_css_class(name);
  }
}

void set_margins(Gtk::Widget& widget, const Padding& padding) {
  widget.set_margin_start(padding.left);
  widget.set_margin_top(padding.top);
  widget.set_margin_end(padding.right);
  widget.set_margin_bottom(padding.bottom);
}

// Written with a point for the decimals whatever the locale says, as CSS wants.
std::string css_color(const Color& color) {
  char alpha[G_ASCII_DTOSTR_BUF_SIZE];
  g_ascii_formatd(alpha, sizeof alpha, "%.3f", color.alpha);
  return "rgba(" + std::to_string(color.red) + "," + std::to_string(color.green) + "," +
         std::to_string(color.blue) + "," + alpha + ")";
}

std::string hex(const Color& color) {
  // Six digits and the terminating NUL, with channels from 0 to 255. There is no leading "#", as
  // the text becomes part of a CSS class name.
  char text[7];
  std::snprintf(text, sizeof text, "%02x%02x%02x", color.red, color.green, color.blue);
  return text;
}

// The named colours as GTK colour names, for the fixed sheet.
std::string colour_definitions() {
  return "@define-color tv_accent " + css_color(accent()) + ";\n@define-color tv_on_accent " +
         css_color(on_accent()) + ";\n@define-color tv_ok " + css_color(ok()) + ";\n";
}

// The looks that style.cpp chooses by system version, as CSS classes: one class per distinct
// look, its rule written from the look's own values the first time a widget wears it. This
// desktop has no glass material: a glass card or button is drawn as a lighter translucent fill
// with a bright inner edge.
class Looks {
 public:
  // The object is created on first use and never destroyed, so it does not depend on the order of
  // destruction at exit. Its constructor attaches a provider to the default display, so the first
  // call must come after GTK has started.
  static Looks& shared() {
    static Looks* looks = new Looks();
    return *looks;
  }

  // The name spells out every value the rule depends on, so equal looks share a class: a fill of
  // 44, 44, 46 at alpha 0.5 and radius 14 gives "look-card-fill-14-2c2c2e-50". A glass card's name
  // holds only the radius, since its colours are fixed.
  std::string card_class(const CardBackground& card) {
    const bool glass = card.material == Material::Glass;
    const std::string radius = std::to_string(static_cast<int>(std::lround(card.radius)));
    std::string name = std::string("look-card-") + (glass ? "glass" : "fill") + "-" + radius;
    if (!glass && card.fill) {
      name += "-" + hex(*card.fill) + "-" + std::to_string(std::lround(card.fill->alpha * 100));
    }
    // insert reports true only for a name not seen before, so each rule is written once however
    // many widgets wear the class.
    if (known_.insert(name).second) {
      std::string rule =
          "window.tavrinel-popover ." + name + " { border-radius: " + radius + "px; ";
      if (glass) {
        rule +=
            "background-color: rgba(255,255,255,0.11); box-shadow: inset 0 1px "
            "rgba(255,255,255,0.24), inset 0 0 0 1px rgba(255,255,255,0.08); }\n";
      } else {
        rule += "background-color: " +
                (card.fill ? css_color(*card.fill) : std::string("transparent")) + "; }\n";
      }
      add(rule);
    }
    return name;
  }

  // Builds the name as card_class does: a glass button with tint 10, 132, 255 and a white
  // foreground is "look-button-glass-capsule-tint-0a84ff-on-ffffff". The name leads to up to three
  // rules: the button, its hover state and its label.
  std::string button_class(const ButtonStyle& style) {
    const bool glass = style.kind == ButtonKind::Glass || style.kind == ButtonKind::GlassProminent;
    // The glass styles keep the system's own shape, a capsule; the bordered ones are capsules
    // only when asked, else the system's rounded rectangle.
    const bool capsule = glass || style.shape == ButtonShape::Capsule;
    std::string name = std::string("look-button-") + (glass ? "glass" : "bordered") +
                       (capsule ? "-capsule" : "-rounded");
    if (style.tint) {
      name += "-tint-" + hex(*style.tint);
    }
    if (style.foreground) {
      name += "-on-" + hex(*style.foreground);
    }
    if (known_.insert(name).second) {
      const std::string selector = "window.tavrinel-popover button." + name;
      const std::string fill = style.tint ? css_color(*style.tint)
                               : glass    ? std::string("rgba(255,255,255,0.14)")
                                          : std::string("rgba(255,255,255,0.12)");
      // A tinted button brightens by mixing a fifth of white into its tint; an untinted one gets a
      // stronger white fill.
      const std::string hover = style.tint ? "mix(" + css_color(*style.tint) + ", white, 0.2)"
                                           : std::string("rgba(255,255,255,0.18)");
      std::string rule = selector + " { background-color: " + fill +
                         "; border-radius: " + (capsule ? "999px" : "6px") + ";" +
                         (glass ? " box-shadow: inset 0 1px rgba(255,255,255,0.3), inset 0 0 0 "
                                  "1px rgba(255,255,255,0.1);"
                                : "") +
                         " }\n" + selector + ":hover { background-color: " + hover + "; }\n";
      // The selector names the button as well as the window and the label, which makes it more
      // specific than a plain rule such as label.tone-secondary, so the style's foreground wins
      // over that tone.
      if (style.foreground) {
        rule += selector + " label { color: " + css_color(*style.foreground) + "; }\n";
      }
      add(rule);
    }
    return name;
  }

 private:
  Looks() : provider_(Gtk::CssProvider::create()) {
    Gtk::StyleContext::add_provider_for_display(Gdk::Display::get_default(), provider_,
                                                GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  }

  void add(const std::string& rule) {
    // Loading replaces everything the provider held, so the rules are gathered in css_ and loaded
    // together. Loading the new rule alone would strip the looks of the widgets already shown.
    css_ += rule;
    provider_->load_from_data(css_);
  }

  Glib::RefPtr<Gtk::CssProvider> provider_;
  std::string css_;
  std::set<std::string> known_;
};

// Puts `name` on the widget in place of the look class it wore before.
void set_look_class(Gtk::Widget& widget, std::string& worn, const std::string& name) {
  if (worn == name) {
    return;
  }
  if (!worn.empty()) {
    widget.remove_css_class(worn);
  }
  if (!name.empty()) {
    widget.add_css_class(name);
  }
  worn = name;
}

// The panel's controls act on the pointer only: a key that reaches the panel (text typed on a
// phone right after a click here, say) must never flip a switch or press a button, so no control
// takes the focus, from a click or otherwise.
void set_pointer_only(Gtk::Widget& control) {
  control.set_focusable(false);
  control.set_focus_on_click(false);
}

// The scroller's content exactly `height` high. The minimum may never exceed the maximum, so
// the bound that moves away from the other goes first.
void set_fixed_content_height(Gtk::ScrolledWindow& scroller, int height) {
  // Going from 200 to 300, the maximum rises first; raising the minimum first would put it at 300
  // over a maximum of 200. Going back to 200, the minimum drops first for the same reason.
  if (height > scroller.get_max_content_height()) {
    scroller.set_max_content_height(height);
    scroller.set_min_content_height(height);
  } else {
    scroller.set_min_content_height(height);
    scroller.set_max_content_height(height);
  }
}

// One widget per view node, kept by key among its siblings.
struct Rendered {
  // Kind, key and clickable are settled in create(). reconcile() keeps the widget only while all
  // three match the new node, and builds another otherwise.
  NodeKind kind = NodeKind::Empty;
  std::string key;
  bool clickable = false;         // menu rows: a button around the row, or the row alone
  // The widgets are managed: their GTK parent owns them, and the pointers here are plain
  // references. Which ones are set depends on the kind, and update() tests them for null to see
  // what there is to change.
  Gtk::Widget* widget = nullptr;  // what the parent holds
  // Not the same as widget for a card or a clickable row, where it is the inner box. Null for
  // kinds without stacked children.
  Gtk::Box* box = nullptr;        // where the children go
  Gtk::ScrolledWindow* scroller = nullptr;
  Gtk::Widget* scrolled = nullptr;  // the scroller's child (GTK wraps it in a viewport)
  Gtk::Label* label = nullptr;
  Gtk::Switch* toggle = nullptr;
  Gtk::DrawingArea* area = nullptr;
  // Signal handlers and draw functions read this at the moment they run, so a new action or tone
  // takes effect without connecting anything again.
  ViewNode node;  // the last node drawn, without its children
  // True while update() sets the switch from the model, so that its handler can tell this from a
  // click and does not report it as a user action.
  bool asserting = false;
  bool hover = false;
  std::string look;  // the look class it wears
  Image image;       // Qr: the picture drawn
  // Owned here. Made from the image when it is first drawn and dropped when the picture changes.
  cairo_surface_t* surface = nullptr;
  std::vector<std::unique_ptr<Rendered>> children;

  Rendered() = default;
  // Handlers capture the object's address and it owns a Cairo surface, so it is neither copied nor
  // moved. Only the unique_ptr that holds it travels between lists.
  Rendered(const Rendered&) = delete;
  Rendered& operator=(const Rendered&) = delete;
  ~Rendered() {
    if (surface != nullptr) {
      cairo_surface_destroy(surface);
    }
  }
};

// Runs tasks once after a delay on the GLib main loop. Its destruction cancels the timers still
// waiting, so no task runs after the objects it refers to are gone.
class GlibScheduler final : public Scheduler {
 public:
  ~GlibScheduler() override {
    for (auto& connection : timers_) {
      connection.disconnect();
    }
  }
  void after(std::chrono::milliseconds delay, std::function<void()> task) override {
    // Timers that have fired are removed from the list when the next is added, which keeps it from
    // growing with every task.
    std::erase_if(timers_, [](const sigc::connection& c) { return !c.connected(); });
    timers_.push_back(Glib::signal_timeout().connect(
        [task = std::move(task)] {
          task();
          // False removes the timeout source; true would repeat the task at the same interval.
          return false;
        },
        static_cast<unsigned>(delay.count())));
  }

 private:
  std::vector<sigc::connection> timers_;
};

// Owns the window, the widget tree and the status item, and refers to a model that must outlive
// it. Between showings the window is hidden and not destroyed, so its widgets and its surface are
// reused.
class GtkPopoverFace final : public PopoverFace {
 public:
  // The order matters. The sheet and the handlers come first, then the model is observed and
  // rendered once, so root_ exists before anything can show the panel. The status item comes last,
  // since its callbacks may ask for a toggle or a show as soon as it exists.
  GtkPopoverFace(Model& model, const Image& icon, const platform::OsVersion& system,
                 const StatusItemFactory& make_status_item)
      : model_(model), system_(system), rows_(scheduler_, [this] { schedule_render(); }) {
    // The sheet is attached to the display and not to a window, so one copy serves each face made
    // later in the process.
    static std::once_flag css_once;
    std::call_once(css_once, [] {
      auto provider = Gtk::CssProvider::create();
      provider->load_from_data(colour_definitions() + kCss);
      Gtk::StyleContext::add_provider_for_display(Gdk::Display::get_default(), provider,
                                                  GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    });
    window_.set_title("Tavrinel");
    window_.set_name("tavrinel-popover");
    window_.add_css_class("tavrinel-popover");
    window_.set_decorated(false);
    window_.set_resizable(false);
    window_.set_hide_on_close(true);
    scroller_.set_policy(Gtk::PolicyType::NEVER, Gtk::PolicyType::AUTOMATIC);
    // Exactly the panel's width: the content never widens it.
    scroller_.set_min_content_width(kPanelWidth);
    scroller_.set_max_content_width(kPanelWidth);
    window_.set_child(scroller_);

    auto keys = Gtk::EventControllerKey::create();
    keys->signal_key_pressed().connect(
        [this](guint keyval, guint, Gdk::ModifierType state) {
          // Returning true ends the key's handling and false lets it go on. Both the small and the
          // capital letter are tested, because Shift or Caps Lock changes the key value.
          if (keyval == GDK_KEY_Escape) {
            hide();
            return true;
          }
          const bool control =
              (state & Gdk::ModifierType::CONTROL_MASK) == Gdk::ModifierType::CONTROL_MASK;
          // The Quit row's shortcut: Ctrl+Q here, as Command-Q on a Mac.
          if ((keyval == GDK_KEY_q || keyval == GDK_KEY_Q) && control) {
            send_event(PlainAction::Quit);
            return true;
          }
          // The selectable labels take no focus, so the panel copies what the pointer selected.
          if ((keyval == GDK_KEY_c || keyval == GDK_KEY_C) && control) {
            copy_selection(root_.get());
            return true;
          }
          return false;
        },
        false);
    window_.add_controller(keys);
    window_.property_is_active().signal_changed().connect([this] { active_changed(); });
    window_.signal_map().connect([this] { mapped(); });
    // Connected ahead of GTK's own handler, and true stops that one. A close asked for by the
    // window manager therefore goes through hide(), with its bookkeeping, and the window survives.
    window_.signal_close_request().connect(
        [this] {
          hide();
          return true;
        },
        false);

    changes_ = model_.observe([this](ModelMember) { schedule_render(); });
    render();

    if (make_status_item) {
      StatusItemConfig config;
      // The core's picture is the menu bar's template image; without one, the mark on its tile.
      config.icon = icon.empty() ? mark_icon(22) : icon;
      // The drawn mark has colours of its own and must be shown as it is, so it is not passed as a
      // template image.
      config.template_image = !icon.empty();
      config.tooltip = "Tavrinel";
      config.activate = [this](int x, int y) { clicked(x, y); };
      config.no_host = [this] {
        // Nothing in the desktop can open the popover: show it once so the user can reach it.
        show();
      };
      status_item_ = make_status_item(std::move(config));
    }
  }

  ~GtkPopoverFace() override {
    // The pending render, the status item and the subscription all call back into this object, so
    // they are cut off before the members they use are destroyed. A sigc connection does not
    // disconnect itself when it goes out of scope.
    render_source_.disconnect();
    status_item_.reset();
    changes_ = {};
    window_.hide();
    if (surface_layout_ != 0 && window_.get_surface()) {
      g_signal_handler_disconnect(window_.get_surface()->gobj(), surface_layout_);
    }
  }

  void show() override {
    // A fresh showing starts with the revealed flag off and waits to become active again before a
    // focus loss can hide it. On a panel already open, show() leaves both alone and only renders,
    // places and raises it.
    if (!window_.get_visible()) {
      model_.set_revealed(false);
      armed_ = false;
    }
    // Rendered at once and not in idle time, because place() needs the height of the current
    // content.
    render_now();
    place();
    window_.present();
    // Showing gives the first focusable widget the focus; nothing in the panel may hold it, so
    // the keys that reach the panel do nothing but Escape, Ctrl+Q and Ctrl+C.
    window_.unset_focus();
  }

  void hide() override {
    // The flag is cleared even if the window is already hidden. The time of the hide is recorded
    // only when the window was really visible, as toggle() measures its guard from it.
    model_.set_revealed(false);
    if (window_.get_visible()) {
      window_.hide();
      hidden_at_ = Clock::now();
      clear_hover(root_.get());
    }
  }

  void toggle() override {
    if (window_.get_visible()) {
      hide();
      return;
    }
    // When the panel loses focus to a click on the tray icon, it hides first and the click's
    // toggle comes second. A toggle 50 ms after the hide is ignored; one 500 ms after it opens the
    // panel. Only toggle() has this guard, and only it reports Opened.
    if (hidden_at_ && Clock::now() - *hidden_at_ < kReopenGuard) {
      return;
    }
    show();
    send_event(PlainAction::Opened);
  }

 private:
  void clicked(int x, int y) {
    // The rectangle is stored before the toggle because place() reads it during the show. It stays
    // for later shows that come without a click.
    tray_ = tray_rect_from_click(x, y);
    toggle();
  }

  // Screen position for the panel under the last known tray click.
  void place() {
    auto display = Gdk::Display::get_default();
    if (!display) {
      return;
    }
    // When no screen area is found, the last placement and height limit stay as they were, and
    // show() presents the window all the same.
    std::optional<ScreenArea> area = screen_area(display->gobj(), tray_);
    if (!area) {
      return;
    }
    placement_ = place_panel(tray_, area->monitor, area->workarea, area->scale);
    scale_ = area->scale;
    // The placement is in device pixels while GTK lays out in logical ones: a limit of 1200 at
    // scale 2 is 600 here. The height is fitted again under the new limit before the window is
    // moved.
    max_height_ = placement_->max_height / area->scale;
    fit_height();
    // A window has a surface only once it is realized, and move() does nothing without one.
    if (!window_.get_realized()) {
      gtk_widget_realize(GTK_WIDGET(window_.gobj()));
    }
    move();
  }

  void move() {
    auto surface = window_.get_surface();
    if (!surface || !placement_) {
      return;
    }
    // Connected once, on the first move that finds a surface; the stored id also lets the
    // destructor disconnect it.
    if (surface_layout_ == 0) {
      surface_layout_ =
          g_signal_connect(surface->gobj(), "layout", G_CALLBACK(&GtkPopoverFace::on_layout), this);
    }
    // The surface reports logical pixels and the placement counts device pixels: 500 at scale 2 is
    // 1000.
    const int height = surface->get_height() * scale_;
    move_surface(surface->gobj(), placement_->x, panel_top(*placement_, height));
  }

  static void on_layout(GdkSurface*, int, int height, gpointer self_pointer) {
    auto* self = static_cast<GtkPopoverFace*>(self_pointer);
    // A panel that opens upward has its top worked out from its height, so a new height needs a
    // new position. One that opens downward keeps its top. The remembered height stops moves for
    // layouts that changed nothing.
    if (self->placement_ && self->placement_->upward && height != self->last_height_) {
      self->last_height_ = height;
      self->move();
    }
  }

  void mapped() {
    auto surface = window_.get_surface();
    if (!surface) {
      return;
    }
    // The surface is marked and moved again once it is mapped, since a position given earlier may
    // not hold when the window appears. Without a window manager nobody hands out the keyboard
    // focus, so the panel takes it itself.
    mark_panel_surface(surface->gobj());
    move();
    if (!window_manager_runs(surface->gobj())) {
      focus_surface(surface->gobj());
    }
  }

  void active_changed() {
    if (window_.is_active()) {
      armed_ = true;
      return;
    }
    clear_hover(root_.get());
    // Hide on focus loss only once the panel was really active after this show: the flag can be
    // stale from before the previous hide.
    if (armed_ && window_.get_visible()) {
      hide();
    }
  }

  // Copies the text selected in a label, if any, to the clipboard.
  static void copy_selection(Rendered* r) {
    if (r == nullptr) {
      return;
    }
    if (r->label != nullptr && r->node.selectable &&
        gtk_label_get_selection_bounds(r->label->gobj(), nullptr, nullptr)) {
      gtk_widget_activate_action(GTK_WIDGET(r->label->gobj()), "clipboard.copy", nullptr);
      return;
    }
    for (auto& child : r->children) {
      copy_selection(child.get());
    }
  }

  void clear_hover(Rendered* r) {
    if (r == nullptr) {
      return;
    }
    // The highlight is a class of its own, set by the enter and leave handlers, and the sheet
    // turns off the effect of GTK's hover state on these rows. It has to be cleared by hand when
    // the panel hides or loses focus, as no leave event may come then.
    if (r->hover) {
      r->hover = false;
      r->widget->remove_css_class("hover");
    }
    for (auto& child : r->children) {
      clear_hover(child.get());
    }
  }

  void schedule_render() {
    // A connection still live means a render is already waiting. Several changes made in one go
    // are thus drawn once, from the model's state at that later moment.
    if (render_source_.connected()) {
      return;
    }
    // Before the frame is drawn, so a control never shows a state the snapshot does not hold.
    render_source_ = Glib::signal_idle().connect(
        [this] {
          render();
          return false;
        },
        Glib::PRIORITY_HIGH_IDLE);
  }

  void render_now() {
    // The waiting render is cancelled, as the one made here already covers its changes.
    render_source_.disconnect();
    render();
  }

  void render() {
    ViewEnv env;
    env.model = &model_;
    env.rows = &rows_;
    // Wall-clock seconds since the epoch with a fraction, and not the steady clock that the reopen
    // guard uses.
    env.now = [] {
      return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
          .count();
    };
    env.rows_changed = [this] { schedule_render(); };
    env.system = system_;
    ViewNode tree = build_popover_view(model_, env);
    // Only a root of another kind is built anew. Otherwise the widgets are updated in place, which
    // lets a running switch animation or a text selection survive the render.
    if (!root_ || root_->kind != tree.kind) {
      root_ = create(tree);
      // The root's padding is its margin: together they make the panel's width.
      root_->widget->set_size_request(kPanelWidth - tree.padding.left - tree.padding.right,
                                      tree.kind == NodeKind::Empty ? 1 : -1);
      scroller_.set_child(*root_->widget);
    } else {
      update(*root_, tree);
    }
    fit_height();
  }

  // The panel is as high as its content at the panel's width, up to the work area's height less
  // a margin; taller content scrolls. Left alone when nothing changed.
  void fit_height() {
    int minimum = 0;
    int natural = 0;
    int baseline = 0;
    // Measured with its margins, which hold the root's padding.
    root_->widget->measure(Gtk::Orientation::VERTICAL, kPanelWidth, minimum, natural, baseline,
                           baseline);
    // With a natural height of 900 and a limit of 700 the panel is 700 high and scrolls. A limit
    // of 0 means the panel has not been placed yet, so nothing is cut.
    const int height = max_height_ > 0 ? std::min(natural, max_height_) : natural;
    if (height == fitted_height_) {
      return;
    }
    fitted_height_ = height;
    set_fixed_content_height(scroller_, height);
  }

  // Builds the widgets a kind needs and connects their handlers, once per node; everything that
  // can change later is left to update(), called at the end. Handlers capture the raw pointer to
  // the Rendered, which stays valid while the unique_ptr moves between lists.
  std::unique_ptr<Rendered> create(const ViewNode& node) {
    auto r = std::make_unique<Rendered>();
    r->kind = node.kind;
    r->key = node.key;
    Rendered* self = r.get();
    switch (node.kind) {
      case NodeKind::Empty:
      case NodeKind::Spacer:
        r->widget = r->box = Gtk::make_managed<Gtk::Box>();
        // Both kinds are plain boxes; a spacer differs only in taking up the free width of its
        // row.
        r->box->set_hexpand(node.kind == NodeKind::Spacer);
        break;
      case NodeKind::VStack:
        r->widget = r->box = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL);
        break;
      case NodeKind::Card: {
        // The card's background is the outer box; its padding is the inner box's margin.
        auto* card = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL);
        card->add_css_class("card");
        r->box = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL);
        r->box->set_hexpand(true);
        card->append(*r->box);
        r->widget = card;
        break;
      }
      case NodeKind::HStack:
        r->widget = r->box = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL);
        break;
      case NodeKind::MenuRow: {
        r->box = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL);
        // A row with an action becomes a button around its box and one without is the box alone.
        // As this is settled here, reconcile() makes a new row when an action appears or goes
        // away.
        r->clickable = static_cast<bool>(node.action);
        if (r->clickable) {
          auto* button = Gtk::make_managed<Gtk::Button>();
          set_pointer_only(*button);
          button->set_has_frame(false);
          button->set_child(*r->box);
          button->signal_clicked().connect([self] { run(self->node.action); });
          auto motion = Gtk::EventControllerMotion::create();
          motion->signal_enter().connect([self](double, double) {
            self->hover = true;
            self->widget->add_css_class("hover");
          });
          motion->signal_leave().connect([self] {
            self->hover = false;
            self->widget->remove_css_class("hover");
          });
          button->add_controller(motion);
          r->widget = button;
        } else {
          r->widget = r->box;
        }
        r->widget->add_css_class("menu-row");
        r->widget->set_size_request(-1, kMenuRowMinHeight);
        r->box->set_valign(Gtk::Align::CENTER);
        break;
      }
      case NodeKind::Text:
      case NodeKind::Pill:
        r->widget = r->label = Gtk::make_managed<Gtk::Label>();
        // Texts are shown letter by letter: "<" and "&" are not read as markup, nor "_" as a
        // shortcut mark.
        r->label->set_use_markup(false);
        r->label->set_use_underline(false);
        r->label->set_xalign(0);
        if (node.kind == NodeKind::Pill) {
          r->label->add_css_class("pill");
        }
        break;
      case NodeKind::Button: {
        auto* button = Gtk::make_managed<Gtk::Button>();
        set_pointer_only(*button);
        // The close button has a drawn cross in place of a label, so its label pointer stays null
        // and update() skips the label steps.
        if (node.look == ButtonLook::Close) {
          r->area = Gtk::make_managed<Gtk::DrawingArea>();
          r->area->set_content_width(22);
          r->area->set_content_height(22);
          r->area->set_draw_func([](const Cairo::RefPtr<Cairo::Context>& cr, int w, int) {
            draw_xmark(cr->cobj(), w);
          });
          button->set_child(*r->area);
        } else {
          r->label = Gtk::make_managed<Gtk::Label>();
          r->label->set_use_markup(false);
          r->label->set_use_underline(false);
          if (node.symbol == "qrcode") {
            auto* content = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 6);
            content->set_halign(Gtk::Align::CENTER);
            auto* glyph = Gtk::make_managed<Gtk::DrawingArea>();
            glyph->set_content_width(13);
            glyph->set_content_height(13);
            glyph->set_valign(Gtk::Align::CENTER);
            glyph->set_draw_func([self](const Cairo::RefPtr<Cairo::Context>& cr, int, int) {
              const auto& style = self->node.style;
              draw_qr_glyph(cr->cobj(), style && style->foreground ? rgba(*style->foreground)
                                                                   : tone_rgba(Tone::Primary));
            });
            content->append(*glyph);
            content->append(*r->label);
            button->set_child(*content);
          } else {
            button->set_child(*r->label);
          }
        }
        button->signal_clicked().connect([self] { run(self->node.action); });
        r->widget = button;
        break;
      }
      case NodeKind::Switch: {
        r->widget = r->toggle = Gtk::make_managed<Gtk::Switch>();
        set_pointer_only(*r->toggle);
        r->toggle->set_valign(Gtk::Align::CENTER);
        // The handler returns true each time, which stops GTK from committing the new state
        // itself. While update() is setting the switch, the value is committed here. On a click,
        // only the request goes out through the node's toggle, and the render queued after it puts
        // the switch back to the model's value until a new snapshot says otherwise.
        r->toggle->signal_state_set().connect(
            [this, self](bool state) {
              if (self->asserting) {
                self->toggle->set_state(state);
                return true;
              }
              if (self->node.enabled && self->node.toggle) {
                // Copied before the call, because the call may lead to a render that replaces the
                // node, and with it the function that is still running.
                auto toggle = self->node.toggle;
                toggle(state);
              }
              // The switch shows the snapshot, not the click: draw it again from the model.
              schedule_render();
              return true;
            },
            false);
        break;
      }
      case NodeKind::Divider:
      case NodeKind::Rule: {
        auto* line = Gtk::make_managed<Gtk::Separator>(Gtk::Orientation::HORIZONTAL);
        line->add_css_class(node.kind == NodeKind::Divider ? "divider" : "rule");
        // A rule stretches across its row and a divider does not ask for extra width.
        line->set_hexpand(node.kind == NodeKind::Rule);
        line->set_valign(Gtk::Align::CENTER);
        r->widget = line;
        break;
      }
      case NodeKind::Spinner: {
        auto* spinner = Gtk::make_managed<Gtk::Spinner>();
        spinner->set_size_request(16, 16);
        spinner->start();
        r->widget = spinner;
        break;
      }
      case NodeKind::Scroll: {
        r->widget = r->scroller = Gtk::make_managed<Gtk::ScrolledWindow>();
        r->scroller->set_policy(Gtk::PolicyType::NEVER, Gtk::PolicyType::AUTOMATIC);
        // A scrollbar that is not overlaid gets room of its own beside the rows and does not cover
        // their right edge. The scrolled child is attached later, in reconcile().
        r->scroller->set_overlay_scrolling(false);
        break;
      }
      case NodeKind::Dot:
      case NodeKind::Mark:
      case NodeKind::PhoneTile:
      case NodeKind::LinkIcon:
      case NodeKind::Shield:
      case NodeKind::Qr: {
        r->widget = r->area = Gtk::make_managed<Gtk::DrawingArea>();
        // The sides match the fixed coordinates of the drawing functions, such as 34 for the phone
        // tile and 11 for the shield. A side changed here alone would clip or misplace the
        // drawing.
        const int side = node.kind == NodeKind::Dot         ? 6
                         : node.kind == NodeKind::Mark      ? 38
                         : node.kind == NodeKind::PhoneTile ? 34
                         : node.kind == NodeKind::LinkIcon  ? 12
                         : node.kind == NodeKind::Shield    ? 11
                                                            : kQrSide + 2 * kQrPad;
        r->area->set_content_width(side);
        r->area->set_content_height(side);
        r->area->set_valign(Gtk::Align::CENTER);
        r->area->set_halign(Gtk::Align::CENTER);
        r->area->set_draw_func([self](const Cairo::RefPtr<Cairo::Context>& cr, int w, int h) {
          draw_area(*self, cr->cobj(), w, h);
        });
        break;
      }
    }
    update(*r, node);
    return r;
  }

  static void run(const std::function<void()>& action) {
    if (action) {
      // The action may cause an update that overwrites the node, or remove its widget altogether.
      // The copy keeps the function and what it captured alive until it returns.
      auto copy = action;
      copy();
    }
  }

  static void draw_area(Rendered& r, cairo_t* cr, int w, int h) {
    switch (r.kind) {
      case NodeKind::Dot:
        cairo_arc(cr, w / 2.0, h / 2.0, std::min(w, h) / 2.0, 0, 2 * kPi);
        set_source(cr, tone_rgba(r.node.tone));
        cairo_fill(cr);
        break;
      case NodeKind::Mark:
        draw_mark_tile(cr, std::min(w, h));
        break;
      case NodeKind::PhoneTile:
        draw_phone_tile(cr);
        break;
      case NodeKind::LinkIcon:
        draw_link_icon(cr, r.node.on, tone_rgba(r.node.tone));
        break;
      case NodeKind::Shield:
        draw_shield(cr, tone_rgba(r.node.tone));
        break;
      case NodeKind::Qr: {
        // The white tile is painted even without a picture. Its border around the code, kQrPad
        // wide, gives a dark code the light margin it needs on the dark panel.
        rounded_rect(cr, 0, 0, w, h, 18);
        cairo_set_source_rgb(cr, 1, 1, 1);
        cairo_fill(cr);
        if (r.image.empty()) {
          break;
        }
        if (r.surface == nullptr) {
          r.surface = image_surface(r.image);
        }
        cairo_save(cr);
        cairo_translate(cr, kQrPad, kQrPad);
        // Maps picture pixels to the fixed side: a picture 49 pixels wide is drawn at 196 / 49 = 4
        // pixels each. The save and restore keep this scale from anything drawn later.
        cairo_scale(cr, static_cast<double>(kQrSide) / r.image.width,
                    static_cast<double>(kQrSide) / r.image.height);
        cairo_set_source_surface(cr, r.surface, 0, 0);
        // Each module stays a sharp square.
        cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_NEAREST);
        cairo_rectangle(cr, 0, 0, r.image.width, r.image.height);
        cairo_fill(cr);
        cairo_restore(cr);
        break;
      }
      default:
        break;
    }
  }

  // Brings an existing widget in line with a node, and serves new widgets as well, right after
  // create(). The comparisons read the node drawn last, so r.node is replaced only after them, and
  // the children follow at the end.
  void update(Rendered& r, const ViewNode& node) {
    Gtk::Widget& w = *r.widget;
    const bool changed_look = r.node.tone != node.tone || r.node.on != node.on;
    if (w.get_name().raw() != "popover-node:" + node.key) {
      w.set_name("popover-node:" + node.key);
    }
    // In a card or a clickable row the padding goes on the inner box, so the background and the
    // hover highlight reach the outer edge. Kinds without a box carry it as the widget's own
    // margin.
    if (r.box != nullptr) {
      r.box->set_spacing(node.spacing);
      set_margins(*r.box, node.padding);
      set_class(w, "bordered", node.bordered);
      if (node.kind == NodeKind::Card) {
        set_look_class(w, r.look, node.card ? Looks::shared().card_class(*node.card) : "");
      }
    } else {
      set_margins(w, node.padding);
    }
    if (r.label != nullptr) {
      if (r.label->get_text().raw() != node.text) {
        r.label->set_text(node.text);
      }
      set_font(*r.label, node.font);
      if (node.kind == NodeKind::Text) {
        r.label->set_wrap(node.wrap);
        if (node.wrap) {
          r.label->set_wrap_mode(Pango::WrapMode::WORD_CHAR);
          // A small natural width, so the panel's height is measured at its own width; the
          // label takes the width its row leaves.
          r.label->set_max_width_chars(1);
          r.label->set_hexpand(true);
        }
        // One line whatever the text holds: a line break shows as a mark, not a second line.
        r.label->set_single_line_mode(node.truncates);
        r.label->set_ellipsize(node.truncates ? Pango::EllipsizeMode::END
                                              : Pango::EllipsizeMode::NONE);
        r.label->set_selectable(node.selectable);
        // Making a label selectable makes it focusable, and a Tab would then select its
        // whole text: the pointer alone selects in it.
        set_pointer_only(*r.label);
        set_tone_class(*r.label, node.tone);
      }
    }
    if (node.kind == NodeKind::Button) {
      set_class(w, "prominent", node.look == ButtonLook::Prominent);
      set_class(w, "plain", node.look == ButtonLook::Plain);
      set_class(w, "borderless", node.look == ButtonLook::Borderless);
      set_class(w, "close", node.look == ButtonLook::Close);
      set_class(w, "small", node.key == "remove");
      set_look_class(w, r.look, node.style ? Looks::shared().button_class(*node.style) : "");
      set_tone_class(w, node.tone);
      if (r.label != nullptr) {
        set_tone_class(*r.label, node.tone);
        // Replaces the font set above for every label: a button takes 13 medium whatever its node
        // says, except a borderless or "remove" button, which takes 12 in the node's weight.
        set_font(*r.label, node.look == ButtonLook::Borderless || node.key == "remove"
                               ? Font{12, node.font.weight}
                               : Font{13, Weight::Medium});
      }
      w.set_hexpand(node.fill);
      w.set_halign(node.fill ? Gtk::Align::FILL : Gtk::Align::START);
      if (!node.fill) {
        w.set_valign(Gtk::Align::CENTER);
      }
    }
    if (r.toggle != nullptr) {
      // Touched only when the value differs: setting a switch ends its flip animation, and the
      // switch reports a click only at the end of that animation, so a rebuild in between would
      // swallow the click.
      r.asserting = true;
      // GTK keeps two values: active is where the knob stands, state is what has been committed. A
      // click on a switch that is off leaves active true and state false. If the model still says
      // off, only active differs, and setting it moves the knob back.
      if (r.toggle->get_active() != node.on) {
        r.toggle->set_active(node.on);
      }
      if (r.toggle->get_state() != node.on) {
        r.toggle->set_state(node.on);
      }
      r.asserting = false;
      if (r.toggle->get_sensitive() != node.enabled) {
        r.toggle->set_sensitive(node.enabled);
      }
    }
    if (r.scroller != nullptr) {
      set_fixed_content_height(*r.scroller, node.height);
    }
    // Pictures are compared by content, so a render that brings the same code keeps the surface.
    // For a new one the old surface must go, or draw_area() would go on drawing it.
    if (node.kind == NodeKind::Qr && node.image != nullptr && !(r.image == *node.image)) {
      r.image = *node.image;
      if (r.surface != nullptr) {
        cairo_surface_destroy(r.surface);
        r.surface = nullptr;
      }
      r.area->queue_draw();
    }
    if (node.kind == NodeKind::Qr && node.image == nullptr) {
      r.image = {};
    }
    set_accessible_label(w, node.accessible);
    if (w.get_tooltip_text().raw() != node.tooltip) {
      w.set_tooltip_text(node.tooltip);
    }
    // The children are left out, since each has a Rendered with a node of its own. From here on
    // the handlers see the new actions.
    ViewNode shallow = node;
    shallow.children.clear();
    r.node = std::move(shallow);
    if (r.area != nullptr && changed_look) {
      r.area->queue_draw();
    }
    reconcile(r, node);
    // A group read as one element: its parts are hidden from assistive technology.
    if (!node.accessible.empty() && node.kind == NodeKind::HStack) {
      for (auto& child : r.children) {
        gtk_accessible_update_state(GTK_ACCESSIBLE(child->widget->gobj()),
                                    GTK_ACCESSIBLE_STATE_HIDDEN, TRUE, -1);
      }
    }
    // Children of a centred stack that do not stretch themselves sit in its middle.
    if (node.centered) {
      for (auto& child : r.children) {
        // These kinds need the full width to look right. A row counts only when something inside
        // it takes up space; otherwise it keeps its natural width and is centred.
        const bool stretches = child->kind == NodeKind::MenuRow ||
                               child->kind == NodeKind::Divider ||
                               child->kind == NodeKind::Scroll || child->kind == NodeKind::VStack ||
                               child->kind == NodeKind::Card ||
                               (child->kind == NodeKind::HStack && stretches_across(*child));
        child->widget->set_halign(stretches ? Gtk::Align::FILL : Gtk::Align::CENTER);
      }
    }
  }

  // Looks at direct children only: a spacer, a rule or a wrapping text makes the row stretch.
  static bool stretches_across(const Rendered& r) {
    for (const auto& child : r.children) {
      if (child->kind == NodeKind::Spacer || child->kind == NodeKind::Rule ||
          (child->kind == NodeKind::Text && child->node.wrap)) {
        return true;
      }
    }
    return false;
  }

  // Matches children by key, so a key must be unique among its siblings. From a, b, c to c, a, d:
  // c and a are kept and updated, d is created, b is removed. The box then holds a, c; c moves to
  // the start, a already follows it, and d is inserted after a.
  void reconcile(Rendered& parent, const ViewNode& node) {
    if (parent.box == nullptr && parent.scroller == nullptr) {
      return;
    }
    std::map<std::string, std::unique_ptr<Rendered>> old;
    for (auto& child : parent.children) {
      old.emplace(child->key, std::move(child));
    }
    parent.children.clear();
    std::vector<std::unique_ptr<Rendered>> next;
    for (const ViewNode& child : node.children) {
      auto found = old.find(child.key);
      if (found != old.end() && found->second->kind == child.kind &&
          found->second->clickable == (child.kind == NodeKind::MenuRow && child.action)) {
        std::unique_ptr<Rendered> kept = std::move(found->second);
        // Taken out of the map once reused, so that what is left at the end is exactly what has
        // gone away.
        old.erase(found);
        update(*kept, child);
        next.push_back(std::move(kept));
      } else {
        next.push_back(create(child));
      }
    }
    // What is left went away: its widgets go with it (they are managed by their parent).
    for (auto& [key, gone] : old) {
      if (parent.box != nullptr) {
        parent.box->remove(*gone->widget);
      }
    }
    if (parent.scroller != nullptr) {
      // A scroller shows its first child node only. The child is compared with the remembered
      // pointer, so an unchanged one is not set again.
      if (!next.empty() && parent.scrolled != next.front()->widget) {
        parent.scrolled = next.front()->widget;
        parent.scroller->set_child(*parent.scrolled);
      }
    } else {
      Gtk::Widget* previous = nullptr;
      for (auto& child : next) {
        Gtk::Widget* w = child->widget;
        // No parent means the widget was just created and must be inserted; one that has a parent
        // is moved, and only if it is not already in its place.
        if (w->get_parent() == nullptr) {
          if (previous == nullptr) {
            parent.box->insert_child_at_start(*w);
          } else {
            parent.box->insert_child_after(*w, *previous);
          }
        } else if (previous == nullptr) {
          if (parent.box->get_first_child() != w) {
            parent.box->reorder_child_at_start(*w);
          }
        } else if (previous->get_next_sibling() != w) {
          parent.box->reorder_child_after(*w, *previous);
        }
        previous = w;
      }
    }
    parent.children = std::move(next);
  }

  Model& model_;
  platform::OsVersion system_;
  // Declared before rows_, which is built with it. Members are destroyed in reverse, so rows_ goes
  // while its scheduler still exists.
  GlibScheduler scheduler_;
  PhoneRowStates rows_;
  Gtk::Window window_;
  Gtk::ScrolledWindow scroller_;
  std::unique_ptr<Rendered> root_;
  Model::Subscription changes_;
  sigc::connection render_source_;
  std::unique_ptr<StatusItem> status_item_;
  std::optional<PixelRect> tray_;
  std::optional<PanelPlacement> placement_;
  // Device pixels per logical pixel on the monitor of the last placement.
  int scale_ = 1;
  int last_height_ = 0;
  int max_height_ = 0;  // logical pixels; 0 until the panel was placed once
  // No real height is -1, so the first fit goes through.
  int fitted_height_ = -1;
  gulong surface_layout_ = 0;
  std::optional<Clock::time_point> hidden_at_;
  // True once the window has been active since the last fresh showing; until then a loss of focus
  // does not hide it.
  bool armed_ = false;
};

// Stands in when there is no display, so callers always have a face and need no null check.
class NoDisplayFace final : public PopoverFace {
 public:
  void show() override {}
  void hide() override {}
  void toggle() override {}
};

bool gtk_ready() {
  if (gtk_is_initialized()) {
    return true;
  }
  // Reports a missing display by returning false, where gtk_init would end the process.
  return gtk_init_check();
}

}  // namespace

// The status item factory is kept by value in the returned function. An empty one gives faces
// without a status item, since the constructor tests it before use.
FaceFactory gtk_faces(StatusItemFactory make_status_item) {
  return [make_status_item](Model& model, const Image& icon,
                            const platform::OsVersion& system) -> std::unique_ptr<PopoverFace> {
    if (!gtk_ready()) {
      static std::once_flag said;
      std::call_once(said, [] {
        std::fputs("[popover] no display: the status item and the panel cannot be shown\n", stderr);
      });
      return std::make_unique<NoDisplayFace>();
    }
    // GTK was started through its C interface, so gtkmm has not yet registered its wrapper
    // classes. This must happen before the first gtkmm object is made, which is in the constructor
    // below.
    Gtk::init_gtkmm_internals();
    return std::make_unique<GtkPopoverFace>(model, icon, system, make_status_item);
  };
}

std::unique_ptr<PopoverFace> make_gtk_face(Model& model, const Image& icon,
                                           const platform::OsVersion& system) {
  static const FaceFactory factory = gtk_faces(make_status_notifier_item);
  return factory(model, icon, system);
}

// Draws the mark and converts Cairo's premultiplied pixels to straight RGBA, the reverse of
// image_surface(). A side of zero or less gives an empty image.
Image mark_icon(int side) {
  Image image;
  if (side <= 0) {
    return image;
  }
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, side, side);
  cairo_t* cr = cairo_create(surface);
  draw_mark_tile(cr, side);
  cairo_destroy(cr);
  cairo_surface_flush(surface);
  const unsigned char* data = cairo_image_surface_get_data(surface);
  const int stride = cairo_image_surface_get_stride(surface);
  image.width = side;
  image.height = side;
  image.rgba.resize(static_cast<std::size_t>(side) * side * 4);
  for (int y = 0; y < side; ++y) {
    const auto* row =
        reinterpret_cast<const std::uint32_t*>(data + static_cast<std::ptrdiff_t>(y) * stride);
    for (int x = 0; x < side; ++x) {
      const std::uint32_t p = row[x];
      const std::uint32_t a = p >> 24;
      // Divides alpha out again with rounding, and gives 0 for a clear pixel, where a division
      // would be by zero. At alpha 128, 100 becomes (25500 + 64) / 128 = 199; the 200 it may have
      // come from is not recovered exactly, as premultiplying loses precision.
      auto straight = [a](std::uint32_t c) { return a == 0 ? 0u : (c * 255 + a / 2) / a; };
      std::uint8_t* out = &image.rgba[(static_cast<std::size_t>(y) * side + x) * 4];
      out[0] = static_cast<std::uint8_t>(straight((p >> 16) & 0xff));
      out[1] = static_cast<std::uint8_t>(straight((p >> 8) & 0xff));
      out[2] = static_cast<std::uint8_t>(straight(p & 0xff));
      out[3] = static_cast<std::uint8_t>(a);
    }
  }
  cairo_surface_destroy(surface);
  return image;
}

}  // namespace tavrinel::popover
