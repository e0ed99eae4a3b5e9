// The status item's picture from the PNG bytes the core hands over, and the guards on them.

#include "popover/status_icon.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>

#include <limits>

namespace tavrinel::popover {
namespace {

// A PNG of the given size with alpha; pixel (x, y) is (x, y, 7, 200).
std::vector<std::uint8_t> make_png(int width, int height) {
  GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, width, height);
  guint8* pixels = gdk_pixbuf_get_pixels(pixbuf);
  // GdkPixbuf may pad the end of a row, so the row step is asked for; width * 4 would skew a
  // padded picture.
  int stride = gdk_pixbuf_get_rowstride(pixbuf);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      guint8* p = pixels + std::size_t(y) * stride + x * 4;
      p[0] = static_cast<guint8>(x);
      p[1] = static_cast<guint8>(y);
      p[2] = 7;
      p[3] = 200;
    }
  }
  gchar* buffer = nullptr;
  gsize size = 0;
  // PNG is lossless, so the values written above come back exactly. The last null ends the list of
  // save options, and the buffer belongs to the caller, who frees it with g_free after copying the
  // bytes.
  EXPECT_TRUE(gdk_pixbuf_save_to_buffer(pixbuf, &buffer, &size, "png", nullptr, nullptr));
  std::vector<std::uint8_t> bytes(buffer, buffer + size);
  g_free(buffer);
  g_object_unref(pixbuf);
  return bytes;
}

TEST(StatusIcon, PngDecodes) {
  std::vector<std::uint8_t> png = make_png(44, 44);
  Image image = decode_status_icon(png.data(), static_cast<std::int64_t>(png.size()));
  ASSERT_EQ(image.width, 44);
  ASSERT_EQ(image.height, 44);
  // Row 5, column 9 of tightly packed four-byte pixels: (5 * 44 + 9) * 4 = byte 916. The two
  // coordinates differ so that swapped rows and columns would show.
  const std::uint8_t* p = &image.rgba[(std::size_t(5) * 44 + 9) * 4];
  EXPECT_EQ((std::vector<int>{p[0], p[1], p[2], p[3]}), (std::vector<int>{9, 5, 7, 200}));
}

TEST(StatusIcon, GuardsGiveAnEmptyPicture) {
  std::vector<std::uint8_t> png = make_png(44, 44);
  const auto size = static_cast<std::int64_t>(png.size());
  std::vector<std::uint8_t> padded = png;
  padded.resize(std::size_t(kStatusIconMaxBytes) + 1);  // a PNG followed by too many bytes
  std::vector<std::uint8_t> not_png = {'G', 'I', 'F', '8', '9', 'a', 1, 0, 1, 0};
  std::vector<std::uint8_t> wide = make_png(int(kStatusIconMaxSide) + 1, 1);
  std::vector<std::uint8_t> tall = make_png(1, int(kStatusIconMaxSide) + 1);
  std::vector<std::uint8_t> huge_header = png;  // IHDR claims 100000 × 100000
  // Width fills bytes 16 to 19 and height 20 to 23, after the 8-byte signature and the chunk's
  // length and type, highest byte first: 0x000186a0 is 100000.
  huge_header[16] = huge_header[20] = 0;
  huge_header[17] = huge_header[21] = 0x01;
  huge_header[18] = huge_header[22] = 0x86;
  huge_header[19] = huge_header[23] = 0xa0;
  const struct {
    const char* what;
    const std::uint8_t* bytes;
    std::int64_t length;
  } rows[] = {
      {"null with a length", nullptr, size},
      {"length 0", png.data(), 0},
      {"negative length", png.data(), -1},
      {"most negative length", png.data(), std::numeric_limits<std::int64_t>::min()},
      {"too many bytes", padded.data(), std::int64_t(padded.size())},
      {"not a PNG", not_png.data(), std::int64_t(not_png.size())},
      {"cut before the pixel data", png.data(), 40},
      {"only the header", png.data(), 33},
      {"wider than allowed", wide.data(), std::int64_t(wide.size())},
      {"taller than allowed", tall.data(), std::int64_t(tall.size())},
      {"header claims a huge picture", huge_header.data(), size},
  };
  // The 33-byte row ends right after IHDR: 8 bytes of signature, then 4 + 4 + 13 + 4 for the
  // chunk.
  for (const auto& row : rows) {
    EXPECT_TRUE(decode_status_icon(row.bytes, row.length).empty()) << row.what;
  }
  // The largest side itself is accepted; with the rows one pixel over, this fixes the limit as
  // inclusive.
  std::vector<std::uint8_t> widest = make_png(int(kStatusIconMaxSide), 1);
  EXPECT_EQ(decode_status_icon(widest.data(), std::int64_t(widest.size())).width,
            int(kStatusIconMaxSide));
}

}  // namespace
}  // namespace tavrinel::popover
