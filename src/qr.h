#pragma once

// The pairing link as a QR code (level M, smallest version), written as SVG text for the web
// page's "Pair a phone" card.

#include <optional>
#include <string>
#include <string_view>

#include "src/result.h"
#include "src/site.h"

namespace tavrinel {

inline constexpr std::string_view kQrLightColour = "#FAFAFA";
inline constexpr std::string_view kQrDarkColour = "#0A0A0B";
inline constexpr std::string_view kQrDataTooLong = "data too long";

// The side of one module in pixels for a symbol of n × n modules: max(1, ⌈176 / (n + 8)⌉).
int qr_module_size(int modules);

// The SVG picture of the QR code of `text` (its UTF-8 bytes, nothing added), or the generator's
// error ("data too long" when it exceeds version 40 at level M).
Result<std::string> qr_svg_of(std::string_view text);

// The command: builds the pairing link now and answers its picture.
Result<std::string> qr_svg(AppState* state, const std::optional<PairLinkServer>& server);

}  // namespace tavrinel
