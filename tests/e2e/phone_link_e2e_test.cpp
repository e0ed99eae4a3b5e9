// The main road of the phone link, end to end: the phone-link harness (the real core, its files
// and the WebSocket listener) and the command-line test phone, as separate programs on loopback.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/e2e/child_process.h"
#include "tests/e2e/harness_fixture.h"
#include "tests/e2e/temp_home.h"

namespace tavrinel::test {
namespace {

using nlohmann::json;

class PhoneLinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    harness_ = std::make_unique<Harness>(
        std::vector<std::string>{harness_program(), "--port", "0", "--data", data_.string(),
                                 "--name", "Studio Mac"},
        home_);
    ASSERT_TRUE(harness_->wait_ready());
  }

  void TearDown() override {
    harness_->command({{"cmd", "quit"}});
    EXPECT_EQ(harness_->process().wait(), 0);
  }

  std::unique_ptr<ChildProcess> phone(std::vector<std::string> words) {
    std::vector<std::string> line = {test_phone_program(), "--port",
                                     std::to_string(harness_->port()), "--phone",
                                     (home_.path() / "phone.json").string()};
    line.insert(line.end(), words.begin(), words.end());
    auto started = ChildProcess::start(line, home_.environment());
    EXPECT_TRUE(started.ok());
    return std::move(started.value());
  }

  // The "t" of every line the phone printed until it ended.
  static std::vector<json> all_lines(ChildProcess& phone) {
    std::vector<json> lines;
    while (auto line = phone.read_line()) {
      lines.push_back(parse_line(*line));
    }
    return lines;
  }

  static std::vector<std::string> tags(const std::vector<json>& lines) {
    std::vector<std::string> out;
    for (const auto& l : lines) {
      out.push_back(l.is_object() ? l.value("t", "?") : "?");
    }
    return out;
  }

  TempHome home_;
  std::filesystem::path data_ = home_.path() / "data";
  std::unique_ptr<Harness> harness_;
};

TEST_F(PhoneLinkTest, PairHelloCommandsAndRemoval) {
  // Pairing, approved through the harness.
  auto pairing = phone({"pair", harness_->code()});
  const auto request = harness_->next_event("pair_request");
  ASSERT_TRUE(request.has_value());
  EXPECT_EQ((*request)["name"], "Test phone");
  harness_->command({{"cmd", "answer"}, {"id", (*request)["id"]}, {"allow", true}});
  EXPECT_THAT(tags(all_lines(*pairing)), testing::ElementsAre("pake2", "waiting", "paired"));
  ASSERT_EQ(pairing->wait(), 0);

  // The phone is kept in the device file.
  harness_->command({{"cmd", "devices"}});
  const auto devices = harness_->next_event("devices");
  ASSERT_TRUE(devices.has_value());
  ASSERT_EQ((*devices)["devices"].size(), 1u);
  const std::string device_id = (*devices)["devices"][0]["id"];
  EXPECT_TRUE(std::filesystem::exists(data_ / "devices.v2.json"));
  EXPECT_TRUE(std::filesystem::exists(data_ / "identity.key"));

  // A session: hello, welcome, ping and pong, a move that reaches the input queue.
  auto session = phone({"session"});
  session->write_line(R"({"t":"ping"})");
  std::vector<json> seen;
  for (int i = 0; i < 4; ++i) {
    auto line = session->read_line();
    ASSERT_TRUE(line.has_value());
    seen.push_back(parse_line(*line));
  }
  EXPECT_THAT(tags(seen), testing::ElementsAre("hello_ack", "welcome", "now", "pong"));
  EXPECT_EQ(seen[1], json::parse(R"({"name":"Studio Mac","os":"macos","proto":2,"t":"welcome",
                                     "version":"0.1.0"})"));
  session->write_line(R"({"t":"move","dx":12,"dy":-7})");
  EXPECT_EQ(harness_->next_event("input"),
            json::parse(R"({"event":"input","kind":"move","dx":12,"dy":-7})"));

  // Removed in the helper: the open session says so and ends.
  harness_->command({{"cmd", "remove"}, {"id", device_id}});
  EXPECT_THAT(tags(all_lines(*session)), testing::ElementsAre("removed"));
  EXPECT_EQ(session->wait(), 0);
}

TEST_F(PhoneLinkTest, AWrongCodeIsAnsweredBadCode) {
  std::string wrong = harness_->code();
  wrong[0] = wrong[0] == 'A' ? 'B' : 'A';
  auto pairing = phone({"pair", wrong});
  const auto lines = all_lines(*pairing);
  ASSERT_THAT(tags(lines), testing::ElementsAre("pake2", "error"));
  EXPECT_EQ(lines[1], json::parse(R"({"code":"bad_code",
      "msg":"That code doesn't match. Check the code in the helper.","t":"error"})"));
  EXPECT_EQ(pairing->wait(), 1);
  harness_->command({{"cmd", "devices"}});
  EXPECT_EQ(harness_->next_event("devices"), json::parse(R"({"event":"devices","devices":[]})"));

  // The end of its standard input ends the harness as "quit" does.
  harness_->process().close_stdin();
  EXPECT_EQ(harness_->process().wait(), 0);
}

}  // namespace
}  // namespace tavrinel::test
