#pragma once

// What a whole-program test reads of the helper's window or panel on the private display: where
// it is, the colour of a pixel of its screenshot, and the fields of the pairing link that its QR
// code shows.

#include <cstdlib>
#include <optional>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "src/base64.h"
#include "tests/e2e/desktop_session.h"

namespace tavrinel::test {

struct Geometry {
  int x = 0, y = 0, width = 0, height = 0;
};

// The visible window titled "Tavrinel" (the window "main" or the popover's panel); several
// windows can carry the title while GTK maps the panel, and the panel is the tallest.
inline std::optional<Geometry> visible_window(DesktopSession& desktop) {
  auto shell = desktop.run({"sh", "-c",
                            "xdotool search --onlyvisible --name '^Tavrinel$' "
                            "getwindowgeometry --shell | tr '\\n' ' '"});
  if (!shell || shell->empty()) {
    return std::nullopt;
  }
  Geometry g;
  Geometry tallest;
  std::istringstream in(*shell);
  for (std::string item; in >> item;) {
    const auto eq = item.find('=');
    const std::string key = item.substr(0, eq);
    const int value = std::atoi(item.c_str() + eq + 1);
    if (key == "X")
      g.x = value;
    if (key == "Y")
      g.y = value;
    if (key == "WIDTH")
      g.width = value;
    if (key == "HEIGHT") {
      g.height = value;
      tallest = g.height > tallest.height ? g : tallest;
    }
  }
  return tallest;
}

// Whether the pixel at (x, y) of the picture `file` has the accent colour, the lime of the
// accent buttons (plain or under the pointer).
inline bool accent_at(DesktopSession& desktop, const std::string& file, int x, int y) {
  const std::string at = std::to_string(x) + "," + std::to_string(y);
  const auto hex = desktop.run({"convert", file, "-format", "%[hex:p{" + at + "}]", "info:"});
  if (!hex || hex->size() < 6) {
    return false;
  }
  const auto channel = [&](int i) { return std::stoi(hex->substr(2 * i, 2), nullptr, 16); };
  return channel(0) > 0x90 && channel(1) > 0xC0 && channel(2) < 0x70;
}

// The fields of the pairing link's payload (URL-safe base64 of a JSON object, after "/p#");
// nothing when the link has no such payload.
inline std::optional<nlohmann::json> pair_link_fields(const std::string& link) {
  const auto hash = link.find("/p#");
  if (!link.starts_with("https://") || hash == std::string::npos) {
    return std::nullopt;
  }
  std::string payload = link.substr(hash + 3);
  for (char& c : payload) {
    c = c == '-' ? '+' : c == '_' ? '/' : c;
  }
  payload.append((4 - payload.size() % 4) % 4, '=');
  const auto bytes = base64_decode(payload);
  if (!bytes) {
    return std::nullopt;
  }
  auto fields = nlohmann::json::parse(bytes->begin(), bytes->end(), nullptr, false);
  if (!fields.is_object()) {
    return std::nullopt;
  }
  return fields;
}

}  // namespace tavrinel::test
