// The QR picture of the pairing link: module sizes, the SVG text's frame, the symbol it draws,
// and a round trip through a real renderer and a real decoder.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <qrcodegen/qrcodegen.hpp>

#include "src/pairing.h"
#include "src/qr.h"
#include "testing/skip_unless_ci.h"
#include "tests/e2e/child_process.h"
#include "tests/e2e/temp_home.h"

namespace tavrinel {
namespace {

using qrcodegen::QrCode;
using qrcodegen::QrSegment;

TEST(QrModuleSize, Table) {
  struct Case {
    int version;
    int size;
    int side;
  };
  const Case cases[] = {{1, 7, 147},  {2, 6, 150},  {7, 4, 180},  {9, 3, 159},
                        {16, 2, 162}, {37, 2, 330}, {38, 1, 169}, {40, 1, 177}};
  for (const auto& c : cases) {
    const int n = 17 + 4 * c.version;
    EXPECT_EQ(qr_module_size(n), c.size) << "version " << c.version;
    EXPECT_EQ(n * qr_module_size(n), c.side) << "version " << c.version;
  }
}

// The picture read back: its side W, module size U and the grid of dark modules.
struct Picture {
  int side = 0;
  int unit = 0;
  std::vector<std::vector<bool>> dark;
  std::vector<std::pair<int, int>> starts;  // (x, y) of each subpath, in order
};

Picture read_picture(const std::string& svg) {
  Picture picture;
  // The frame around the path data, exactly, for the side W it names.
  const std::string path_start = R"(" d=")";
  const std::string tail = R"("/></svg>)";
  const auto data_at = svg.find(path_start);
  const auto width_at = svg.find(R"(width=")");
  EXPECT_NE(data_at, std::string::npos);
  EXPECT_NE(width_at, std::string::npos);
  EXPECT_TRUE(svg.ends_with(tail));
  if (data_at == std::string::npos || width_at == std::string::npos || !svg.ends_with(tail)) {
    return picture;
  }
  const std::string head = svg.substr(0, data_at + path_start.size());
  picture.side = std::atoi(svg.c_str() + width_at + 7);
  const std::string w = std::to_string(picture.side);
  EXPECT_EQ(head,
            R"(<?xml version="1.0" standalone="yes"?><svg xmlns="http://www.w3.org/2000/svg" )"
            R"(version="1.1" width=")" +
                w + R"(" height=")" + w + R"(" viewBox="0 0 )" + w + " " + w +
                R"(" shape-rendering="crispEdges"><rect x="0" y="0" width=")" + w +
                R"(" height=")" + w + R"(" fill="#FAFAFA"/><path fill="#0A0A0B" d=")");
  const std::string d = svg.substr(head.size(), svg.size() - head.size() - tail.size());
  // Each subpath: M x SP y h u v u H x V y, numbers in plain decimal.
  std::size_t at = 0;
  const auto number = [&](char before) {
    EXPECT_LT(at, d.size());
    EXPECT_EQ(d[at], before) << "at " << at;
    ++at;
    const std::size_t start = at;
    while (at < d.size() && d[at] >= '0' && d[at] <= '9') {
      ++at;
    }
    EXPECT_GT(at, start);
    EXPECT_TRUE(at - start == 1 || d[start] != '0') << "leading zero";
    return at > start ? std::stoi(d.substr(start, at - start)) : -1;
  };
  while (at < d.size() && !::testing::Test::HasFailure()) {
    const int x = number('M'), y = number(' '), h = number('h'), v = number('v');
    const int back_x = number('H'), back_y = number('V');
    if (picture.unit == 0) {
      picture.unit = h;
    }
    EXPECT_EQ(h, picture.unit);
    EXPECT_EQ(v, picture.unit);
    EXPECT_EQ(back_x, x);
    EXPECT_EQ(back_y, y);
    EXPECT_LT(x, picture.side);
    EXPECT_LT(y, picture.side);
    picture.starts.emplace_back(x, y);
  }
  const std::size_t covered = at;
  EXPECT_EQ(covered, d.size());
  if (picture.unit == 0) {
    return picture;
  }
  const int n = picture.side / picture.unit;
  EXPECT_EQ(n * picture.unit, picture.side);
  picture.dark.assign(n, std::vector<bool>(n, false));
  for (const auto& [x, y] : picture.starts) {
    EXPECT_EQ(x % picture.unit, 0);
    EXPECT_EQ(y % picture.unit, 0);
    picture.dark[y / picture.unit][x / picture.unit] = true;
  }
  return picture;
}

std::vector<std::vector<bool>> grid_of(const QrCode& code) {
  const int n = code.getSize();
  std::vector<std::vector<bool>> grid(n, std::vector<bool>(n, false));
  for (int y = 0; y < n; ++y) {
    for (int x = 0; x < n; ++x) {
      grid[y][x] = code.getModule(x, y);
    }
  }
  return grid;
}

QrCode encode(const std::string& text, bool boost) {
  return QrCode::encodeSegments(QrSegment::makeSegments(text.c_str()), QrCode::Ecc::MEDIUM, 1, 40,
                                -1, boost);
}

TEST(QrSvg, DrawsTheLevelMSymbolOfTheSmallestVersion) {
  // 20 bytes: version 2 at level M, where a generator allowed to raise the level would pick Q.
  const std::string text = "https://wobrane.com/";
  const auto svg = qr_svg_of(text);
  ASSERT_TRUE(svg.ok());
  const Picture picture = read_picture(*svg);
  const QrCode level_m = encode(text, false);
  ASSERT_NE(grid_of(level_m), grid_of(encode(text, true))) << "the case shows nothing";
  EXPECT_EQ(picture.dark, grid_of(level_m));
  const int n = level_m.getSize();
  EXPECT_EQ(picture.unit, qr_module_size(n));

  // Subpaths go row by row, left to right; the finder patterns' top-left corners are among them.
  EXPECT_TRUE(std::is_sorted(picture.starts.begin(), picture.starts.end(), [](auto a, auto b) {
    return std::tie(a.second, a.first) < std::tie(b.second, b.first);
  }));
  const int u = picture.unit;
  EXPECT_EQ(picture.starts.front(), std::make_pair(0, 0));
  EXPECT_THAT(picture.starts, ::testing::Contains(std::make_pair((n - 7) * u, 0)));
  EXPECT_THAT(picture.starts, ::testing::Contains(std::make_pair(0, (n - 7) * u)));
  EXPECT_NE(svg->find("M" + std::to_string((n - 7) * u) + " 0h"), std::string::npos);
}

TEST(QrSvg, ExactSubpathOfOneModule) {
  const auto svg = qr_svg_of("1");
  ASSERT_TRUE(svg.ok());
  // Version 1 (U = 7): the top row of the left finder pattern runs from column 0 to 6.
  EXPECT_NE(svg->find(R"(d="M0 0h7v7H0V0M7 0h7v7H7V0M14 0h7v7H14V0)"), std::string::npos);
  EXPECT_NE(svg->find(R"(width="147" height="147" viewBox="0 0 147 147")"), std::string::npos);
}

TEST(QrSvg, SameInputSameText) {
  const std::string text = "https://wobrane.com/tavrinel/p#abc";
  EXPECT_EQ(*qr_svg_of(text), *qr_svg_of(text));
  EXPECT_NE(*qr_svg_of(text), *qr_svg_of(text + "d"));
}

TEST(QrSvg, DataTooLong) {
  // 2331 bytes is the byte-mode capacity of version 40 at level M.
  const auto largest = qr_svg_of(std::string(2331, 'x'));
  ASSERT_TRUE(largest.ok());
  EXPECT_EQ(read_picture(*largest).side, 177);
  const auto too_long = qr_svg_of(std::string(2332, 'x'));
  ASSERT_FALSE(too_long.ok());
  EXPECT_EQ(too_long.error().message, "data too long");
}

TEST(QrSvg, NewCodeNewPicture) {
  AppStateOptions options;
  options.save = [](const std::filesystem::path&, std::span<const Device>) { return true; };
  AppState state("/nonexistent/devices.json", {}, options);
  const PairLinkServer server{"Mac", 47821};
  const auto first = qr_svg(&state, server);
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(*qr_svg(&state, server), *first);
  state.new_code();
  EXPECT_NE(*qr_svg(&state, server), *first);
}

// Renders the picture with librsvg on a white page with a quiet zone around it (the page adds
// the margin a scanner needs; the picture itself has none), and reads it with zbar.
TEST(QrSvg, RoundTripThroughRendererAndDecoder) {
  for (const char* tool : {"/usr/bin/rsvg-convert", "/usr/bin/zbarimg"}) {
    if (!std::filesystem::exists(tool)) {
      SKIP_UNLESS_CI(std::string(tool) + " is missing (librsvg2-bin, zbar-tools)");
    }
  }
  test::TempHome home;
  AppStateOptions options;
  options.save = [](const std::filesystem::path&, std::span<const Device>) { return true; };
  AppState state("/nonexistent/devices.json", {}, options);
  const std::string names[] = {"Ana's Mac", "\xC5\x81ukasz \"big\" \\ Mac", std::string(60, 'W')};
  int index = 0;
  for (const auto& name : names) {
    const PairLinkServer server{name, 47821};
    const std::string link = build_pair_link(&state, server, [] { return "192.168.1.20"; });
    const auto svg = qr_svg_of(link);
    ASSERT_TRUE(svg.ok());
    const int side = read_picture(*svg).side;
    const auto base = home.path() / ("qr" + std::to_string(index++));
    std::ofstream(base.string() + ".svg") << *svg;
    const std::string page = std::to_string(side + 64);
    const auto rendered = test::run_command(
        {"rsvg-convert", "--page-width", page, "--page-height", page, "--left", "32", "--top", "32",
         "--background-color", "white", "-o", base.string() + ".png", base.string() + ".svg"});
    ASSERT_EQ(rendered.status, 0) << rendered.error_text;
    auto decoder = test::ChildProcess::start({"zbarimg", "--raw", "-q", base.string() + ".png"});
    ASSERT_TRUE(decoder.ok());
    EXPECT_EQ((*decoder)->read_line(), link);
    EXPECT_EQ((*decoder)->read_line(), std::nullopt) << "more than the link";
    EXPECT_EQ((*decoder)->wait(), 0);
  }
}

}  // namespace
}  // namespace tavrinel
