/*
 * Encodes a text, or the pairing link, as a QR symbol and draws it as an SVG string. The symbol's
 * module count sets the module size, and the two together set the picture's side. Dark modules
 * become squares of one path over a light rectangle; a failed encoding returns an error.
 */
#include "src/qr.h"

#include <cstdint>
#include <vector>

#include <qrcodegen/qrcodegen.hpp>

namespace tavrinel {
namespace {

constexpr std::string_view kSvgNamespace = "http://www.w3.org/2000/svg";
constexpr int kTargetSide = 176;
constexpr int kQuietZone = 4;

}  // namespace

int qr_module_size(int modules) {
  const int padded = modules + 2 * kQuietZone;
  // Rounds up: 25 modules pad to 33, and (176 + 32) / 33 gives 6. The quiet zone counts only here;
  // the picture is drawn 25 * 6 = 150 wide, without a margin.
  const int size = (kTargetSide + padded - 1) / padded;
  return size < 1 ? 1 : size;
}

Result<std::string> qr_svg_of(std::string_view text) {
  using qrcodegen::QrCode;
  using qrcodegen::QrSegment;
  std::vector<QrSegment> segments;
  // The generator picks numeric, alphanumeric or byte mode for a C string; a text with a NUL
  // inside goes as bytes so that nothing after it is lost.
  if (text.find('\0') == std::string_view::npos) {
    segments = QrSegment::makeSegments(std::string(text).c_str());
  } else {
    segments.push_back(QrSegment::makeBytes(std::vector<std::uint8_t>(text.begin(), text.end())));
  }
  // QrCode has no default constructor, so the optional lets the symbol outlive the try block.
  std::optional<QrCode> code;
  try {
    // The level stays M: raising it when the data would allow would change the symbol.
    code.emplace(QrCode::encodeSegments(segments, QrCode::Ecc::MEDIUM, QrCode::MIN_VERSION,
                                        QrCode::MAX_VERSION, -1, false));
  } catch (const qrcodegen::data_too_long&) {
    return make_error(std::string(kQrDataTooLong));
  } catch (const std::exception& e) {
    return make_error(e.what());
  }

  const int n = code->getSize();
  const int u = qr_module_size(n);
  const std::string w = std::to_string(n * u);
  const std::string us = std::to_string(u);
  std::string svg;
  svg.reserve(512 + static_cast<std::size_t>(n) * static_cast<std::size_t>(n) * 12);
  svg += R"(<?xml version="1.0" standalone="yes"?><svg xmlns=")";
  svg += kSvgNamespace;
  svg += R"(" version="1.1" width=")" + w + R"(" height=")" + w + R"(" viewBox="0 0 )" + w + " " +
         w + R"(" shape-rendering="crispEdges"><rect x="0" y="0" width=")" + w + R"(" height=")" +
         w + R"(" fill=")";
  svg += kQrLightColour;
  svg += R"("/><path fill=")";
  svg += kQrDarkColour;
  svg += R"(" d=")";
  for (int row = 0; row < n; ++row) {
    for (int column = 0; column < n; ++column) {
      if (!code->getModule(column, row)) {
        continue;
      }
      const std::string x = std::to_string(column * u);
      const std::string y = std::to_string(row * u);
      // Right and down are relative, back left and up absolute: column 2, row 1 at size 6 gives
      // M12 6h6v6H12V6.
      svg += "M" + x + " " + y + "h" + us + "v" + us + "H" + x + "V" + y;
    }
  }
  svg += R"("/></svg>)";
  return svg;
}

Result<std::string> qr_svg(AppState* state, const std::optional<PairLinkServer>& server) {
  return qr_svg_of(build_pair_link(state, server));
}

}  // namespace tavrinel
