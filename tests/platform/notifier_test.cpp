// The shell's notifications over the session bus, against a notification server that the test
// plays on a private session bus.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "platform/shell/bus_notifier.h"
#include "src/shell_app.h"
#include "testing/skip_unless_ci.h"
#include "testing/test_dirs.h"
#include "tests/e2e/desktop_session.h"

namespace tavrinel::test {
namespace {

using nlohmann::json;

TEST(BusNotifier, FailsWithoutAServerAndPostsTheTextsToOne) {
  TempHome home;
  auto desktop = DesktopSession::start(home);
  if (!desktop) {
    SKIP_UNLESS_CI(desktop.error().message);
  }
  ::setenv("DBUS_SESSION_BUS_ADDRESS", (*desktop)->bus_address().c_str(), 1);
  auto notifier = platform::make_bus_notifier("Tavrinel Helper");
  EXPECT_FALSE(notifier->notify("nobody", "listens").ok());

  auto server = ChildProcess::start({kSystemPython, desktop_services_script(), "--no-watcher"},
                                    (*desktop)->environment());
  ASSERT_TRUE(server.ok());
  ASSERT_TRUE((*server)->read_line());  // ready
  const std::string title = "Anna\u2019s phone" + std::string(kPairTitleSuffix);
  ASSERT_TRUE(notifier->notify(title, kPairBody).ok());
  const auto line = (*server)->read_line();
  ASSERT_TRUE(line);
  const json event = json::parse(*line);
  EXPECT_EQ(event["event"], "notify");
  EXPECT_EQ(event["app"], "Tavrinel Helper");
  EXPECT_EQ(event["summary"], "Anna\u2019s phone wants to pair");
  EXPECT_EQ(event["body"], "Open Tavrinel in the menu bar to allow or deny.");
}

// A server that holds the name and never answers holds nothing either: the notification goes
// out and `notify` returns without waiting for a reply that never comes.
TEST(BusNotifier, AServerThatNeverAnswersHoldsNoThread) {
  TempHome home;
  auto desktop = DesktopSession::start(home);
  if (!desktop) {
    SKIP_UNLESS_CI(desktop.error().message);
  }
  ::setenv("DBUS_SESSION_BUS_ADDRESS", (*desktop)->bus_address().c_str(), 1);
  const auto folder = home.path() / "server";
  std::filesystem::create_directories(folder);
  std::ofstream(folder / "silent").close();
  auto server = ChildProcess::start(
      {kSystemPython, (source_dir() / "tests/platform/fake_notification_server.py").string(),
       folder.string()},
      (*desktop)->environment());
  ASSERT_TRUE(server.ok());
  for (int tries = 0; tries < 1000 && !std::filesystem::exists(folder / "ready"); ++tries) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(std::filesystem::exists(folder / "ready"));

  auto notifier = platform::make_bus_notifier("Tavrinel Helper");
  EXPECT_TRUE(notifier->notify("Pixel wants to pair", "body").ok());
}

}  // namespace
}  // namespace tavrinel::test
