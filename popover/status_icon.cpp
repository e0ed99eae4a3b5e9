/*
 * Turns PNG bytes into an RGBA picture with GdkPixbuf. The byte count and the sides declared in
 * the header are checked before the loader sees anything; the decoded pixbuf is then copied row by
 * row into an Image of its own. Every failure, whether in these checks, in the loader or in the
 * pixel format, ends in the same empty Image.
 */
#include "popover/status_icon.h"

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <array>
#include <cstring>

namespace tavrinel::popover {
namespace {

constexpr std::array<std::uint8_t, 8> kPngSignature = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
// Signature, then the IHDR chunk: length (4), type (4), width (4), height (4), ...
constexpr std::size_t kIhdrEnd = 8 + 4 + 4 + 4 + 4;

// Each byte is widened to unsigned before its shift, so a first byte of 0x80 or more cannot
// overflow a signed int. The bytes 00 00 04 00 give 1024.
std::uint32_t big_endian(const std::uint8_t* bytes) {
  return (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) |
         (std::uint32_t{bytes[2]} << 8) | std::uint32_t{bytes[3]};
}

bool header_fits(const std::uint8_t* png, std::size_t length) {
  if (length < kIhdrEnd || std::memcmp(png, kPngSignature.data(), kPngSignature.size()) != 0 ||
      std::memcmp(png + 12, "IHDR", 4) != 0) {
    return false;
  }
  std::uint32_t width = big_endian(png + 16);
  std::uint32_t height = big_endian(png + 20);
  return width > 0 && height > 0 && width <= kStatusIconMaxSide && height <= kStatusIconMaxSide;
}

Image to_image(GdkPixbuf* pixbuf) {
  if (gdk_pixbuf_get_colorspace(pixbuf) != GDK_COLORSPACE_RGB ||
      gdk_pixbuf_get_bits_per_sample(pixbuf) != 8) {
    return {};
  }
  const int width = gdk_pixbuf_get_width(pixbuf);
  const int height = gdk_pixbuf_get_height(pixbuf);
  const int channels = gdk_pixbuf_get_n_channels(pixbuf);
  const bool alpha = gdk_pixbuf_get_has_alpha(pixbuf);
  const int stride = gdk_pixbuf_get_rowstride(pixbuf);
  const guint8* pixels = gdk_pixbuf_read_pixels(pixbuf);
  Image image;
  image.width = width;
  image.height = height;
  image.rgba.resize(static_cast<std::size_t>(width) * height * 4);
  std::uint8_t* out = image.rgba.data();
  for (int y = 0; y < height; ++y) {
    // Rows are found by stride because a pixbuf may pad them beyond width times channels.
    const guint8* row = pixels + static_cast<std::size_t>(y) * stride;
    for (int x = 0; x < width; ++x, out += 4) {
      const guint8* pixel = row + static_cast<std::size_t>(x) * channels;
      out[0] = pixel[0];
      out[1] = pixel[1];
      out[2] = pixel[2];
      out[3] = alpha ? pixel[3] : 0xff;
    }
  }
  return image;
}

}  // namespace

Image decode_status_icon(const std::uint8_t* png, std::int64_t length) {
  if (png == nullptr || length <= 0 || length > kStatusIconMaxBytes ||
      !header_fits(png, static_cast<std::size_t>(length))) {
    return {};
  }
  GError* error = nullptr;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", &error);
  if (loader == nullptr) {
    g_clear_error(&error);
    return {};
  }
  Image image;
  bool written = gdk_pixbuf_loader_write(loader, png, static_cast<gsize>(length), &error);
  // The loader has to be closed before its last unref even after a failed write, but that write
  // may already have filled `error`, so the close then gets no slot.
  bool closed = gdk_pixbuf_loader_close(loader, written ? &error : nullptr);
  if (written && closed) {
    if (GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader)) {
      // The loader owns this pixbuf, so its pixels are copied before the unref below.
      image = to_image(pixbuf);
    }
  }
  g_clear_error(&error);
  g_object_unref(loader);
  return image;
}

}  // namespace tavrinel::popover
