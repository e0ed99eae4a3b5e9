// The X11 Accessibility layer: trusted when the display opens and has XTEST; the settings panes
// through the desktop's settings tool, started with an argument vector and reaped.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <thread>

#include "platform/accessibility/accessibility_platform.h"
#include "src/accessibility.h"
#include "tests/e2e/desktop_session.h"

namespace tavrinel::test {
namespace {

using namespace std::chrono_literals;

TEST(X11Accessibility, TrustedOnlyWhenTheDisplayOpensWithXtest) {
  TempHome home;
  auto desktop = DesktopSession::start(home);
  if (!desktop) {
    if (std::getenv("CI") != nullptr) {
      FAIL() << desktop.error().message;
    }
    GTEST_SKIP() << desktop.error().message;
  }
  auto platform = platform::make_x11_accessibility_platform();
  ::setenv("DISPLAY", (*desktop)->display().c_str(), 1);
  EXPECT_TRUE(platform->is_trusted());
  ::setenv("DISPLAY", ":65000", 1);
  EXPECT_FALSE(platform->is_trusted());
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(X11Accessibility, OpensThePaneWithTheDesktopsSettingsToolAsAnArgumentVector) {
  TempHome home;
  const auto bin = home.path() / "bin";
  std::filesystem::create_directories(bin);
  const auto record = home.path() / "calls";
  const auto tool = bin / "gnome-control-center";
  // One write per call, so calls that run at the same time never mix their lines.
  std::ofstream(tool) << "#!/bin/sh\nline=\nfor a in \"$@\"; do line=\"$line[$a]\"; done\n"
                      << "echo \"$line\" >> '" << record.string() << "'\n";
  ::chmod(tool.c_str(), 0755);
  const std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", (bin.string() + ":" + old_path).c_str(), 1);

  Accessibility access(platform::make_x11_accessibility_platform());
  access.open_system_settings("bluetooth");
  access.open_system_settings("firewall");
  access.open_system_settings("accessibility; rm -rf /");
  ::setenv("PATH", old_path.c_str(), 1);

  const auto deadline = std::chrono::steady_clock::now() + 10s;
  std::string calls = read_file(record);
  while (std::chrono::steady_clock::now() < deadline &&
         std::count(calls.begin(), calls.end(), '\n') < 3) {
    std::this_thread::sleep_for(50ms);
    calls = read_file(record);
  }
  std::vector<std::string> lines;
  for (std::size_t start = 0, end; (end = calls.find('\n', start)) != std::string::npos;
       start = end + 1) {
    lines.push_back(calls.substr(start, end - start));
  }
  std::sort(lines.begin(), lines.end());
  EXPECT_THAT(lines, ::testing::ElementsAre("[bluetooth]", "[network]", "[universal-access]"));
}

}  // namespace
}  // namespace tavrinel::test
