#include "popover/qr_image.h"

#include <qrcodegen/qrcodegen.hpp>

#include <cstring>

namespace tavrinel::popover {

std::optional<Image> make_qr_image(std::string_view text) {
  if (text.empty()) {
    return std::nullopt;
  }
  using qrcodegen::QrCode;
  using qrcodegen::QrSegment;
  std::vector<std::uint8_t> bytes(text.begin(), text.end());
  std::optional<QrCode> code;
  try {
    // The whole text as one byte segment, level M kept even when a higher level would fit.
    code.emplace(QrCode::encodeSegments({QrSegment::makeBytes(bytes)}, QrCode::Ecc::MEDIUM,
                                        QrCode::MIN_VERSION, QrCode::MAX_VERSION, -1,
                                        /*boostEcl=*/false));
  } catch (const qrcodegen::data_too_long&) {
    return std::nullopt;
  }
  const int modules = code->getSize();
  Image image;
  image.width = modules * kQrModulePixels;
  image.height = image.width;
  image.rgba.assign(static_cast<std::size_t>(image.width) * image.height * 4, 0xff);
  const std::size_t stride = static_cast<std::size_t>(image.width) * 4;
  for (int y = 0; y < modules; ++y) {
    std::uint8_t* first_row = image.rgba.data() + y * kQrModulePixels * stride;
    for (int x = 0; x < modules; ++x) {
      if (!code->getModule(x, y)) {
        continue;
      }
      std::uint8_t* pixel = first_row + x * kQrModulePixels * 4;
      for (int i = 0; i < kQrModulePixels; ++i, pixel += 4) {
        pixel[0] = pixel[1] = pixel[2] = 0;  // alpha stays 0xff
      }
    }
    // The module row's other pixel rows repeat its first.
    for (int i = 1; i < kQrModulePixels; ++i) {
      std::memcpy(first_row + i * stride, first_row, stride);
    }
  }
  return image;
}

}  // namespace tavrinel::popover
