// The shell's notifications through libnotify, against a notification server that the test
// plays on a private session bus.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include <nlohmann/json.hpp>

#include "platform/shell/libnotify_notifier.h"
#include "src/shell_app.h"
#include "tests/e2e/desktop_session.h"

namespace tavrinel::test {
namespace {

using nlohmann::json;

TEST(LibnotifyNotifier, FailsWithoutAServerAndPostsTheTextsToOne) {
  TempHome home;
  auto desktop = DesktopSession::start(home);
  if (!desktop) {
    if (std::getenv("CI") != nullptr) {
      FAIL() << desktop.error().message;
    }
    GTEST_SKIP() << desktop.error().message;
  }
  ::setenv("DBUS_SESSION_BUS_ADDRESS", (*desktop)->bus_address().c_str(), 1);
  auto notifier = platform::make_libnotify_notifier("Tavrinel Helper");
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

}  // namespace
}  // namespace tavrinel::test
