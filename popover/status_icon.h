#pragma once

// The status item's picture, decoded from the PNG bytes that the core hands over at start-up.

#include "popover/image.h"

#include <cstddef>
#include <cstdint>

namespace tavrinel::popover {

// Larger inputs are refused without being read: the menu-bar icon is a few hundred bytes.
inline constexpr std::int64_t kStatusIconMaxBytes = 1 << 20;
// Larger pictures are refused from the PNG header, before any pixel memory is taken.
inline constexpr std::uint32_t kStatusIconMaxSide = 1024;

// The picture, or an empty one when the bytes are missing (null, a length of 0 or less), too
// many, not a PNG, or a PNG wider or taller than kStatusIconMaxSide.
Image decode_status_icon(const std::uint8_t* png, std::int64_t length);

}  // namespace tavrinel::popover
