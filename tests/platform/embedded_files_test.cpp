// The embedded front end: brotli-compressed at build time, decompressed on request.

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "platform/shell/embedded_files.h"
#include "src/shell_config.h"
#include "testing/test_dirs.h"

namespace tavrinel::platform {
namespace {

// Compares what the embedded table yields with the source page on disk, byte for byte, then checks
// that an unknown name and undecodable data each come back as an error naming the file. The
// content type is tested apart, from the name alone.
TEST(EmbeddedFiles, DecompressEachFileAsItWasAndRefuseOthers) {
  const auto files = tavrinel_embedded_front_end();
  std::ifstream in((test::source_dir() / "ui/index.html").string(), std::ios::binary);
  // Without the extra parentheres this would declare a function, not a string.
  const std::string original((std::istreambuf_iterator<char>(in)),
                             std::istreambuf_iterator<char>());
  // Both spellings must find the same entry.
  for (const char* path : {"index.html", "/index.html"}) {
    auto file = read_embedded_file(files, path);
    ASSERT_TRUE(file) << path;
    EXPECT_EQ(*file, original);
  }
  for (const auto& file : files) {
    // The limit is twice index.html's size for each file, so a large new asset can fail here.
    EXPECT_LT(file.brotli.size(), original.size() * 2);
  }
  EXPECT_EQ(read_embedded_file(files, "missing.js").error().message, "no embedded file missing.js");
  EXPECT_FALSE(read_embedded_file(files, "../ui/index.html"));
  const std::uint8_t broken[] = {0xff, 0xff, 0xff, 0xff};
  const EmbeddedFile bad[] = {{"bad.html", broken}};
  EXPECT_EQ(read_embedded_file(bad, "bad.html").error().message,
            "embedded file bad.html does not decompress");
}

TEST(EmbeddedFiles, TypesByExtension) {
  EXPECT_EQ(mime_type_of("index.html"), "text/html");
  EXPECT_EQ(mime_type_of("/app.js"), "text/javascript");
  EXPECT_EQ(mime_type_of("style.css"), "text/css");
  EXPECT_EQ(mime_type_of("qr.svg"), "image/svg+xml");
  // A name without an extension gets the generic binary type.
  EXPECT_EQ(mime_type_of("README"), "application/octet-stream");
}

}  // namespace
}  // namespace tavrinel::platform
