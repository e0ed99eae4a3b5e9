// The libnotify notification centre against a test notification server on a private session bus:
// what reaches the server, posting without waiting for its reply, one notification per post, a
// click reaching the centre's owner, withdrawn notifications closed, all of them at a quit without
// waiting long for a silent server, and false while no server answers, until a late one does.

#include "platform/notifications/notification_center.h"
#include "testing/skip_unless_ci.h"
#include "testing/test_dirs.h"
#include "tests/platform/private_bus.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <thread>

namespace tavrinel::platform {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr const char* kPython = "/usr/bin/python3";

// Whether `condition` comes true within a limit that a loaded machine meets.
template <class Condition>
bool eventually(Condition condition) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < until) {
    if (condition()) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return condition();
}

// The calls the server has written whole to `file`; a line it is still writing is left out.
std::vector<json> calls_in(const fs::path& file) {
  std::ifstream in(file);
  const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  std::vector<json> lines;
  for (std::size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos;
       start = end + 1) {
    lines.push_back(json::parse(text.substr(start, end - start)));
  }
  return lines;
}

std::vector<json> notifications_in(const fs::path& folder) {
  return calls_in(folder / "notify.jsonl");
}

// The numbers of the notifications that the server was asked to close, in order.
std::vector<int> closed_in(const fs::path& folder) {
  std::vector<int> numbers;
  for (const json& call : calls_in(folder / "close.jsonl")) {
    numbers.push_back(call["id"].get<int>());
  }
  return numbers;
}

class Libnotify : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = fs::temp_directory_path() / ("tv-notify-" + std::to_string(::getpid()));
    fs::remove_all(folder_);
    bus_ = std::make_unique<testing::PrivateBus>(folder_ / "bus");
    if (!bus_->ok() || ::access(kPython, X_OK) != 0) {
      SKIP_UNLESS_CI(std::string("cannot start a private D-Bus daemon or ") + kPython);
    }
  }
  void TearDown() override {
    testing::stop_program(server_);
    bus_.reset();
    fs::remove_all(folder_);
  }

  void start_server() {
    testing::stop_program(server_);
    fs::create_directories(folder_ / "server");
    fs::remove(folder_ / "server" / "ready");
    server_ = testing::spawn_program(
        {kPython, (test::source_dir() / "tests/platform/fake_notification_server.py").string(),
         (folder_ / "server").string()});
    ASSERT_GT(server_, 0);
    ASSERT_TRUE(eventually([&] { return fs::exists(folder_ / "server" / "ready"); }));
  }

  std::unique_ptr<NotificationCenter> make_center() {
    return make_libnotify_center("Tavrinel Helper", [this] { ++clicks_; });
  }

  fs::path folder_;
  std::unique_ptr<testing::PrivateBus> bus_;
  pid_t server_ = -1;
  std::atomic<int> clicks_ = 0;
};

TEST_F(Libnotify, NoServerMeansFalse) {
  auto center = make_center();
  EXPECT_FALSE(center->post("", "Pixel wants to pair", "body"));
}

// Whether the server answers is learned on the centre's own thread, after it starts; a post
// before that gives false and sends nothing.
TEST_F(Libnotify, EachPostReachesTheServer) {
  start_server();
  auto center = make_center();
  ASSERT_TRUE(eventually([&] {
    return center->post("", "Pixel wants to pair",
                        "Open Tavrinel in the menu bar to allow or deny.");
  }));
  ASSERT_TRUE(
      center->post("", "Tab wants to pair", "Open Tavrinel in the menu bar to allow or deny."));
  ASSERT_TRUE(center->post("", "Bad \xff name", "b"));
  ASSERT_TRUE(eventually([&] { return notifications_in(folder_ / "server").size() == 3; }));
  std::vector<json> sent = notifications_in(folder_ / "server");
  EXPECT_EQ(sent[0]["app"], "Tavrinel Helper");
  EXPECT_EQ(sent[0]["summary"], "Pixel wants to pair");
  EXPECT_EQ(sent[0]["body"], "Open Tavrinel in the menu bar to allow or deny.");
  EXPECT_EQ(sent[0]["hints"]["sound-name"], "message-new-instant");
  // The helper's own icon (44 × 44 with alpha) comes as the image; no desktop entry is named,
  // since the helper installs none.
  EXPECT_FALSE(sent[0]["hints"].contains("desktop-entry"));
  ASSERT_TRUE(sent[0]["hints"].contains("image-data"));
  EXPECT_TRUE(
      sent[0]["hints"]["image-data"].get<std::string>().starts_with("(44, 44, 176, True, 8, 4, ["))
      << sent[0]["hints"]["image-data"].get<std::string>().substr(0, 40);
  EXPECT_EQ(sent[0]["actions"], (json{"default", "Open"}));
  EXPECT_EQ(sent[1]["summary"], "Tab wants to pair");
  EXPECT_EQ(sent[2]["summary"], "Bad \uFFFD name");
}

// A server that reads bodies as markup gets the plain text escaped, so that a phone named
// "Tom & Ann" shows as it is; one that shows bodies as text gets it unchanged. Titles are never
// markup.
TEST_F(Libnotify, ABodyIsEscapedForAServerThatReadsMarkup) {
  const std::string body = "Phones: Tom & Ann, <b>Bo</b>, \"Al's\".";
  for (const bool markup : {true, false}) {
    SCOPED_TRACE(markup ? "markup" : "plain");
    fs::remove_all(folder_ / "server");
    fs::create_directories(folder_ / "server");
    if (!markup) {
      std::ofstream(folder_ / "server" / "plain").close();
    }
    start_server();
    auto center = make_center();
    ASSERT_TRUE(eventually([&] { return center->post("", "Tom & Ann", body); }));
    ASSERT_TRUE(eventually([&] { return notifications_in(folder_ / "server").size() == 1; }));
    const json sent = notifications_in(folder_ / "server")[0];
    EXPECT_EQ(sent["summary"], "Tom & Ann");
    EXPECT_EQ(
        sent["body"],
        markup ? "Phones: Tom &amp; Ann, &lt;b&gt;Bo&lt;/b&gt;, &quot;Al&apos;s&quot;." : body);
  }
}

TEST_F(Libnotify, PostDoesNotWaitForTheServer) {
  start_server();
  auto center = make_center();
  ASSERT_TRUE(eventually([&] { return center->post("", "zero", "b"); }));
  ASSERT_TRUE(eventually([&] { return notifications_in(folder_ / "server").size() == 1; }));
  fs::remove(folder_ / "server" / "notify.jsonl");
  std::ofstream(folder_ / "server" / "hold").close();
  // The server answers no Notify while held, yet each post returns.
  EXPECT_TRUE(center->post("", "one", "b"));
  EXPECT_TRUE(center->post("", "two", "b"));
  ASSERT_TRUE(eventually([&] { return notifications_in(folder_ / "server").size() == 1; }));
  fs::remove(folder_ / "server" / "hold");
  EXPECT_TRUE(eventually([&] { return notifications_in(folder_ / "server").size() == 2; }));
}

TEST_F(Libnotify, ClickReachesTheOwner) {
  start_server();
  auto center = make_center();
  ASSERT_TRUE(eventually([&] { return center->post("", "Pixel wants to pair", "b"); }));
  ASSERT_TRUE(eventually([&] { return notifications_in(folder_ / "server").size() == 1; }));
  // The server numbers notifications from 1. A click that comes before the centre has the reply
  // with that number is not its notification's yet, so click again until one lands.
  const fs::path click = folder_ / "server" / "click";
  EXPECT_TRUE(eventually([&] {
    if (!fs::exists(click)) {
      std::ofstream(click) << "1";
    }
    return clicks_ >= 1;
  }));
}

// The centre follows the server: false once it leaves, true again once a new one answers.
TEST_F(Libnotify, ServerThatLeavesMeansFalseAndOneThatComesBackTrue) {
  start_server();
  auto center = make_center();
  ASSERT_TRUE(eventually([&] { return center->post("", "a", "b"); }));
  testing::stop_program(server_);
  server_ = -1;
  EXPECT_TRUE(eventually([&] { return !center->post("", "a", "b"); }));
  start_server();
  EXPECT_TRUE(eventually([&] { return center->post("", "a", "b"); }));
}

// A withdrawn notification is closed at the server, also one withdrawn before the server had
// numbered it; a tag never posted, or withdrawn already, closes nothing.
TEST_F(Libnotify, AWithdrawnNotificationIsClosedAtTheServer) {
  start_server();
  auto center = make_center();
  ASSERT_TRUE(eventually([&] { return center->post("first", "Pixel wants to pair", "b"); }));
  ASSERT_TRUE(eventually([&] { return notifications_in(folder_ / "server").size() == 1; }));
  std::ofstream(folder_ / "server" / "hold").close();
  ASSERT_TRUE(center->post("second", "Tab wants to pair", "b"));
  ASSERT_TRUE(eventually([&] { return notifications_in(folder_ / "server").size() == 2; }));
  center->withdraw("second");
  center->withdraw("never posted");
  fs::remove(folder_ / "server" / "hold");
  center->withdraw("first");
  center->withdraw("first");
  ASSERT_TRUE(center->post("third", "Phone wants to pair", "b"));
  center->withdraw("third");
  EXPECT_TRUE(eventually([&] { return closed_in(folder_ / "server").size() >= 3; }));
  EXPECT_EQ(closed_in(folder_ / "server"), (std::vector<int>{2, 1, 3}));
}

// At a quit every tagged notification still shown is closed, and the call returns once the server
// has answered each close; one closed already, or posted without a tag, is not closed again. A
// server gone silent holds the call only for about its limit, until the close's call times out.
TEST_F(Libnotify, WithdrawAllClosesEveryTaggedNotificationAndWaitsOnlySoLong) {
  start_server();
  auto center = make_center();
  ASSERT_TRUE(eventually([&] { return center->post("first", "Pixel wants to pair", "b"); }));
  ASSERT_TRUE(center->post("second", "Tab wants to pair", "b"));
  ASSERT_TRUE(center->post("", "Untagged", "b"));
  ASSERT_TRUE(center->post("fourth", "Phone wants to pair", "b"));
  center->withdraw("second");
  center->withdraw_all(std::chrono::seconds(30));
  // The server wrote each close before it answered it.
  std::vector<int> closed = closed_in(folder_ / "server");
  ASSERT_EQ(closed.size(), 3u);
  EXPECT_EQ(closed[0], 2);
  EXPECT_EQ(std::set<int>(closed.begin() + 1, closed.end()), (std::set<int>{1, 4}));

  ASSERT_TRUE(center->post("fifth", "Watch wants to pair", "b"));
  ASSERT_TRUE(eventually([&] { return notifications_in(folder_ / "server").size() == 5; }));
  std::ofstream(folder_ / "server" / "silent").close();
  const auto asked = std::chrono::steady_clock::now();
  center->withdraw_all(std::chrono::milliseconds(500));
  // A guard against a hang only: the limit is far shorter.
  EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(20));
  EXPECT_EQ(closed_in(folder_ / "server").size(), 3u);
}

// A server that holds the name and never answers is no server: every post gives false at once,
// also long after the centre asked it (its 2 s for an answer have passed), and nothing is sent.
TEST_F(Libnotify, ServerThatNeverAnswersMeansFalse) {
  fs::create_directories(folder_ / "server");
  std::ofstream(folder_ / "server" / "silent").close();
  start_server();
  auto center = make_center();
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  while (std::chrono::steady_clock::now() < until) {
    ASSERT_FALSE(center->post("", "Pixel wants to pair", "b"));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(notifications_in(folder_ / "server").empty());
}

// A server too busy to answer the centre's question within its limit (a loaded machine, a desktop
// still starting) is no server while it stays silent, and is asked again: once it answers, posts
// reach it.
TEST_F(Libnotify, AServerThatAnswersLateIsFoundOnceItAnswers) {
  fs::create_directories(folder_ / "server");
  std::ofstream(folder_ / "server" / "silent").close();
  start_server();
  auto center = make_center();
  // The centre's first question went unanswered for its whole limit: it asks again.
  ASSERT_TRUE(eventually([&] { return calls_in(folder_ / "server" / "asked.jsonl").size() >= 2; }));
  EXPECT_FALSE(center->post("", "Pixel wants to pair", "b"));
  fs::remove(folder_ / "server" / "silent");
  EXPECT_TRUE(eventually([&] { return center->post("", "Tab wants to pair", "b"); }));
  ASSERT_TRUE(eventually([&] { return notifications_in(folder_ / "server").size() == 1; }));
  EXPECT_EQ(notifications_in(folder_ / "server")[0]["summary"], "Tab wants to pair");
}

}  // namespace
}  // namespace tavrinel::platform
