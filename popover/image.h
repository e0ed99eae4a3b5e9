#pragma once

// A picture the popover draws: 8-bit RGBA pixels, straight alpha, rows from the top, no padding
// between rows.

#include <cstdint>
#include <vector>

namespace tavrinel::popover {

struct Image {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgba;  // width × height × 4 bytes

  bool empty() const { return width == 0 || height == 0; }
  bool operator==(const Image&) const = default;
};

}  // namespace tavrinel::popover
