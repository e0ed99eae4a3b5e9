#pragma once

#include <cstdint>

namespace tavrinel::platform {

// A rectangle in physical pixels (scale applied), y growing downward.
struct PixelRect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  bool operator==(const PixelRect&) const = default;
};

struct PixelSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const PixelSize&) const = default;
};

}  // namespace tavrinel::platform
