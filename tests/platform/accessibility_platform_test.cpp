// The X11 Accessibility layer: trusted when the display opens and has XTEST; the settings panes
// through the desktop's settings tool, started with an argument vector and reaped.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <thread>

#include "platform/accessibility/accessibility_platform.h"
#include "src/accessibility.h"
#include "testing/skip_unless_ci.h"
#include "tests/e2e/desktop_session.h"

namespace tavrinel::test {
namespace {

using namespace std::chrono_literals;

TEST(X11Accessibility, TrustedOnlyWhenTheDisplayOpensWithXtest) {
  TempHome home;
  auto desktop = DesktopSession::start(home);
  if (!desktop) {
    SKIP_UNLESS_CI(desktop.error().message);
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

  const auto deadline = std::chrono::steady_clock::now() + 30s;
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

// The settings window is the user's: it stays open past the 10 s that blocking jobs get, and
// once it ends it is reaped (no zombie is left).
TEST(X11Accessibility, TheSettingsWindowIsNeverKilledAndIsReapedWhenItEnds) {
  TempHome home;
  const auto bin = home.path() / "bin";
  std::filesystem::create_directories(bin);
  const auto pid_file = home.path() / "pid";
  const auto tool = bin / "gnome-control-center";
  std::ofstream(tool) << "#!/bin/sh\necho $$ > '" << pid_file.string() << ".part'\n"
                      << "mv '" << pid_file.string() << ".part' '" << pid_file.string() << "'\n"
                      << "exec sleep 60\n";
  ::chmod(tool.c_str(), 0755);
  const std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", (bin.string() + ":" + old_path).c_str(), 1);
  auto platform = platform::make_x11_accessibility_platform();
  platform->open_settings(
      "x-apple.systempreferences:com.apple.preference.security?Privacy_Accessibility");
  ::setenv("PATH", old_path.c_str(), 1);

  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < deadline && !std::filesystem::exists(pid_file)) {
    std::this_thread::sleep_for(20ms);
  }
  const pid_t pid = std::stoi(read_file(pid_file));
  const auto process = std::filesystem::path("/proc") / std::to_string(pid);
  // A state other than Z (a zombie) in /proc/<pid>/stat: the window still runs.
  const auto running = [&] {
    const std::string stat = read_file(process / "stat");
    const auto close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
  };
  std::this_thread::sleep_for(11s);
  EXPECT_TRUE(running()) << "the settings window was ended";

  // The user closes it: it is reaped, and its process entry goes.
  ::kill(pid, SIGTERM);
  const auto reaped_by = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < reaped_by && std::filesystem::exists(process)) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_FALSE(std::filesystem::exists(process)) << "the ended window was not reaped";
}

}  // namespace
}  // namespace tavrinel::test
