// The shell's notifications over the session bus, against a notification server that the test
// plays on a private session bus.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gio/gio.h>
#include <nlohmann/json.hpp>

#include "platform/shell/bus_notifier.h"
#include "src/shell_app.h"
#include "testing/skip_unless_ci.h"
#include "testing/test_dirs.h"
#include "tests/e2e/desktop_session.h"

namespace tavrinel::test {
namespace {

using nlohmann::json;

// The test's notification server (tests/platform/fake_notification_server.py) on the desktop's
// bus, recording into `folder`, once it owns its name; null when it did not come up.
std::unique_ptr<ChildProcess> start_fake_server(DesktopSession& desktop,
                                                const std::filesystem::path& folder) {
  auto server = ChildProcess::start(
      {kSystemPython, (source_dir() / "tests/platform/fake_notification_server.py").string(),
       folder.string()},
      desktop.environment());
  if (!server) {
    return nullptr;
  }
  for (int tries = 0; tries < 1000 && !std::filesystem::exists(folder / "ready"); ++tries) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return std::filesystem::exists(folder / "ready") ? std::move(*server) : nullptr;
}

TEST(BusNotifier, FailsWithoutAServerAndPostsTheTextsToOne) {
  TempHome home;
  auto desktop = DesktopSession::start(home);
  if (!desktop) {
    SKIP_UNLESS_CI(desktop.error().message);
  }
  ::setenv("DBUS_SESSION_BUS_ADDRESS", (*desktop)->bus_address().c_str(), 1);
  auto notifier = platform::make_bus_notifier("Tavrinel Helper");
  EXPECT_FALSE(notifier->notify("", "nobody", "listens").ok());

  auto server = ChildProcess::start({kSystemPython, desktop_services_script(), "--no-watcher"},
                                    (*desktop)->environment());
  ASSERT_TRUE(server.ok());
  ASSERT_TRUE((*server)->read_line());  // ready
  const std::string title = "Anna\u2019s phone" + std::string(kPairTitleSuffix);
  // The notification goes out once the server has told its capabilities, whose answer comes to
  // this thread's loop, as it comes to the helper's main loop.
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  std::thread turning([loop] { g_main_loop_run(loop); });
  const bool posted = notifier->notify("", title, kPairBody).ok();
  const auto line = posted ? (*server)->read_line() : std::nullopt;
  g_main_loop_quit(loop);
  turning.join();
  g_main_loop_unref(loop);
  ASSERT_TRUE(posted);
  ASSERT_TRUE(line);
  const json event = json::parse(*line);
  EXPECT_EQ(event["event"], "notify");
  EXPECT_EQ(event["app"], "Tavrinel Helper");
  EXPECT_EQ(event["summary"], "Anna\u2019s phone wants to pair");
  EXPECT_EQ(event["body"], "Open Tavrinel in the menu bar to allow or deny.");
}

// A server that reads bodies as markup gets the plain text escaped, so that a phone named
// "Tom & Ann" shows as it is; one that shows bodies as text gets it unchanged. Titles are never
// markup.
TEST(BusNotifier, ABodyIsEscapedForAServerThatReadsMarkup) {
  TempHome home;
  auto desktop = DesktopSession::start(home);
  if (!desktop) {
    SKIP_UNLESS_CI(desktop.error().message);
  }
  ::setenv("DBUS_SESSION_BUS_ADDRESS", (*desktop)->bus_address().c_str(), 1);
  const std::string body = "Phones: Tom & Ann, <b>Bo</b>, \"Al's\".";
  for (const bool markup : {true, false}) {
    SCOPED_TRACE(markup ? "markup" : "plain");
    const auto folder = home.path() / (markup ? "markup-server" : "plain-server");
    std::filesystem::create_directories(folder);
    if (!markup) {
      std::ofstream(folder / "plain").close();
    }
    auto server = start_fake_server(**desktop, folder);
    ASSERT_TRUE(server);
    auto notifier = platform::make_bus_notifier("Tavrinel Helper");
    ASSERT_TRUE(notifier->notify("", "Tom & Ann", body).ok());
    // The server's answers come to this thread's loop, as they come to the helper's main loop.
    std::optional<json> sent;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!sent && std::chrono::steady_clock::now() < deadline) {
      g_main_context_iteration(nullptr, FALSE);
      std::ifstream in(folder / "notify.jsonl");
      std::string line;
      if (std::getline(in, line) && in.good()) {
        sent = json::parse(line);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(sent);
    EXPECT_EQ((*sent)["summary"], "Tom & Ann");
    EXPECT_EQ(
        (*sent)["body"],
        markup ? "Phones: Tom &amp; Ann, &lt;b&gt;Bo&lt;/b&gt;, &quot;Al&apos;s&quot;." : body);
    server->signal(SIGTERM);
    server->wait();
  }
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
  auto server = start_fake_server(**desktop, folder);
  ASSERT_TRUE(server);

  auto notifier = platform::make_bus_notifier("Tavrinel Helper");
  EXPECT_TRUE(notifier->notify("", "Pixel wants to pair", "body").ok());
}

// A tagged notification is closed when it is withdrawn, whether or not the server's reply has
// numbered it yet; a tag never posted, or withdrawn already, closes nothing.
TEST(BusNotifier, AWithdrawnNotificationIsClosed) {
  TempHome home;
  auto desktop = DesktopSession::start(home);
  if (!desktop) {
    SKIP_UNLESS_CI(desktop.error().message);
  }
  ::setenv("DBUS_SESSION_BUS_ADDRESS", (*desktop)->bus_address().c_str(), 1);
  const auto folder = home.path() / "server";
  std::filesystem::create_directories(folder);
  auto server = start_fake_server(**desktop, folder);
  ASSERT_TRUE(server);
  const auto lines = [&](const char* file) {
    std::ifstream in(folder / file);
    std::vector<json> found;
    for (std::string line; std::getline(in, line);) {
      found.push_back(json::parse(line));
    }
    return found;
  };
  // The replies come to this thread's loop, as they come to the helper's main loop.
  const auto turn_until = [&](const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done() && std::chrono::steady_clock::now() < deadline) {
      g_main_context_iteration(nullptr, FALSE);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return done();
  };

  auto notifier = platform::make_bus_notifier("Tavrinel Helper");
  ASSERT_TRUE(notifier->notify("first", "Pixel wants to pair", "body").ok());
  notifier->withdraw("first");
  notifier->withdraw("never posted");
  ASSERT_TRUE(turn_until([&] { return lines("close.jsonl").size() == 1; }));
  ASSERT_TRUE(notifier->notify("second", "Tab wants to pair", "body").ok());
  ASSERT_TRUE(notifier->notify("kept", "Phone wants to pair", "body").ok());
  ASSERT_TRUE(turn_until([&] { return lines("notify.jsonl").size() == 3; }));
  notifier->withdraw("second");
  notifier->withdraw("second");
  notifier->withdraw("first");
  ASSERT_TRUE(turn_until([&] { return lines("close.jsonl").size() >= 2; }));
  // One more round trip: a third close would have come before this one.
  ASSERT_TRUE(notifier->notify("last", "Last wants to pair", "body").ok());
  notifier->withdraw("last");
  ASSERT_TRUE(turn_until([&] { return lines("close.jsonl").size() >= 3; }));
  std::vector<int> closed;
  for (const json& call : lines("close.jsonl")) {
    closed.push_back(call["id"].get<int>());
  }
  EXPECT_EQ(closed, (std::vector<int>{1, 2, 4}));
}

}  // namespace
}  // namespace tavrinel::test
