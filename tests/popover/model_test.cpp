// The model: the QR picture follows the pairing link, observers hear of every write, and the QR
// picture reads back as its link.

#include "popover/model.h"
#include "popover/qr_image.h"
#include "testing/skip_unless_ci.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

extern char** environ;

namespace tavrinel::popover {
namespace {

Snapshot with_link(std::string link) {
  Snapshot s;
  s.pair_link = std::move(link);
  return s;
}

struct CountingQr {
  std::vector<std::string> made;
  QrMaker maker() {
    return [this](std::string_view text) {
      made.emplace_back(text);
      return make_qr_image(text);
    };
  }
};

TEST(Model, QrIsMadeOncePerLinkChange) {
  CountingQr qr;
  Model model(qr.maker());
  model.apply(with_link(""));  // an empty link from the start makes nothing
  EXPECT_TRUE(qr.made.empty());
  EXPECT_FALSE(model.qr().has_value());
  EXPECT_TRUE(model.s().has_value());

  model.apply(with_link("https://example.test/p#A"));
  model.apply(with_link("https://example.test/p#A"));
  model.apply(with_link("https://example.test/p#A"));
  EXPECT_EQ(qr.made, (std::vector<std::string>{"https://example.test/p#A"}));
  ASSERT_TRUE(model.qr().has_value());

  model.apply(with_link("https://example.test/p#B"));
  model.apply(with_link("https://example.test/p#A"));
  EXPECT_EQ(qr.made,
            (std::vector<std::string>{"https://example.test/p#A", "https://example.test/p#B",
                                      "https://example.test/p#A"}));
  EXPECT_EQ(model.qr_link(), "https://example.test/p#A");
}

TEST(Model, LinkWithoutPictureIsNotTriedAgain) {
  CountingQr qr;
  Model model(qr.maker());
  std::string too_long(4000, 'x');  // beyond the largest QR symbol at level M
  model.apply(with_link(too_long));
  model.apply(with_link(too_long));
  EXPECT_EQ(qr.made.size(), 1u);
  EXPECT_FALSE(model.qr().has_value());
  EXPECT_EQ(model.qr_link(), too_long);
  // Back to empty: the previous picture does not linger.
  model.apply(with_link("https://example.test/p#A"));
  model.apply(with_link(""));
  EXPECT_FALSE(model.qr().has_value());
}

TEST(Model, ObserversHearEveryWriteBeforeIt) {
  Model model;
  std::vector<std::pair<ModelMember, bool>> heard;  // member, and whether `s` was set then
  auto subscription =
      model.observe([&](ModelMember member) { heard.emplace_back(member, model.s().has_value()); });
  model.apply(with_link("https://example.test/p#A"));
  model.apply(with_link("https://example.test/p#A"));  // nothing changed: still told
  model.set_revealed(true);
  model.set_revealed(true);
  using M = ModelMember;
  EXPECT_EQ(heard, (std::vector<std::pair<M, bool>>{{M::Qr, false},
                                                    {M::Snapshot, false},
                                                    {M::Snapshot, true},
                                                    {M::Revealed, true},
                                                    {M::Revealed, true}}));
  EXPECT_TRUE(model.revealed());
}

TEST(Model, DroppedSubscriptionIsNeverCalled) {
  Model model;
  int calls = 0;
  {
    auto subscription = model.observe([&](ModelMember) { ++calls; });
    model.set_revealed(true);
  }
  model.set_revealed(false);
  model.apply(with_link("x"));
  EXPECT_EQ(calls, 1);
}

TEST(QrImage, ModulesAreEightPixelSquaresWithoutQuietZone) {
  std::optional<Image> image = make_qr_image("https://example.test/p#A");
  ASSERT_TRUE(image.has_value());
  ASSERT_EQ(image->width % kQrModulePixels, 0);
  int modules = image->width / kQrModulePixels;
  EXPECT_EQ((modules - 17) % 4, 0);  // a QR symbol's side: 17 + 4 × version
  EXPECT_EQ(image->width, image->height);
  // The top-left finder pattern starts at the very first pixel: dark, opaque.
  EXPECT_EQ(image->rgba[0], 0);
  EXPECT_EQ(image->rgba[3], 0xff);
  // Every module is one flat 8 × 8 square.
  auto pixel = [&](int x, int y) { return image->rgba[(std::size_t(y) * image->width + x) * 4]; };
  for (int my = 0; my < modules; ++my) {
    for (int mx = 0; mx < modules; ++mx) {
      std::uint8_t first = pixel(mx * 8, my * 8);
      ASSERT_TRUE(first == 0 || first == 0xff);
      for (int i = 0; i < 64; ++i) {
        ASSERT_EQ(pixel(mx * 8 + i % 8, my * 8 + i / 8), first);
      }
    }
  }
  // The format bits beside the top-left finder carry the level: at M (never raised, though this
  // short text would fit at H) the modules at (0, 8) and (1, 8) are dark and light.
  EXPECT_EQ(pixel(0, 8 * 8), 0);
  EXPECT_EQ(pixel(1 * 8, 8 * 8), 0xff);
  EXPECT_FALSE(make_qr_image("").has_value());
}

// zbarimg's decoded text, or nullopt when it cannot run here.
std::optional<std::string> zbar_read(const std::filesystem::path& png) {
  if (::access("/usr/bin/zbarimg", X_OK) != 0) {
    return std::nullopt;
  }
  auto out = png;
  out += ".txt";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  std::string program = "/usr/bin/zbarimg", quiet = "--quiet", raw = "--raw", file = png;
  char* argv[] = {program.data(), quiet.data(), raw.data(), file.data(), nullptr};
  pid_t pid = -1;
  int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    return std::nullopt;
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  std::ifstream in(out);
  std::stringstream text;
  text << in.rdbuf();
  std::string result = text.str();
  while (!result.empty() && result.back() == '\n') {
    result.pop_back();
  }
  return result;
}

// The picture on a white pad of four modules, as the card draws it, saved as a PNG.
void save_padded(const Image& image, const std::filesystem::path& path) {
  const int pad = 4 * kQrModulePixels;
  const int side = image.width + 2 * pad;
  GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, side, side);
  gdk_pixbuf_fill(pixbuf, 0xffffffff);
  guint8* pixels = gdk_pixbuf_get_pixels(pixbuf);
  const int stride = gdk_pixbuf_get_rowstride(pixbuf);
  for (int y = 0; y < image.height; ++y) {
    std::memcpy(pixels + std::size_t(y + pad) * stride + pad * 4,
                image.rgba.data() + std::size_t(y) * image.width * 4, image.width * 4);
  }
  ASSERT_TRUE(gdk_pixbuf_save(pixbuf, path.c_str(), "png", nullptr, nullptr));
  g_object_unref(pixbuf);
}

TEST(QrImage, DecodesBackToItsLink) {
  if (::access("/usr/bin/zbarimg", X_OK) != 0) {
    SKIP_UNLESS_CI("zbarimg (zbar-tools) is missing");
  }
  auto dir = std::filesystem::temp_directory_path() / ("tavrinel-qr-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string links[] = {
      "https://tavrinel.example/tavrinel/p#"
      "eyJjIjoiN0hRMlpQIiwiaCI6IjEwLjAuMC43IiwibiI6IkLDvHJvXFxNYWMiLCJwIjo0NzgyMSwidiI6Mn0",
      "https://tavrinel.example/tavrinel/p#" + std::string(600, 'A'),
  };
  int index = 0;
  for (const std::string& link : links) {
    Model model;
    Snapshot s;
    s.pair_link = link;
    model.apply(s);
    ASSERT_TRUE(model.qr().has_value());
    auto png = dir / ("qr" + std::to_string(index++) + ".png");
    save_padded(*model.qr(), png);
    EXPECT_EQ(zbar_read(png), link);
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace tavrinel::popover
