#pragma once

// The QR picture of the pairing link that the pairing card shows.

#include "popover/image.h"

#include <optional>
#include <string_view>

namespace tavrinel::popover {

// One module of the symbol becomes this many pixels in each direction.
inline constexpr int kQrModulePixels = 8;

// The QR code of the text's UTF-8 bytes at error-correction level M (never raised), each module
// 8 × 8 opaque black or white pixels, with no quiet zone: the card draws the picture on a white
// pad of its own. Nothing for an empty text or a text too long for any QR version.
std::optional<Image> make_qr_image(std::string_view text);

}  // namespace tavrinel::popover
