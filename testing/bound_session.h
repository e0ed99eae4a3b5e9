#pragma once

// A test fixture: a session whose phone is paired and bound to the link, with its session keys.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "testing/session_harness.h"

namespace tavrinel::test {

// A phone paired and bound to a link with its session keys.
class BoundSession : public testing::Test {
 public:
  explicit BoundSession(SessionTimings timings = {}, unsigned workers = 2)
      : harness(timings, "Mac", workers) {}

  void bind(Transport transport = Transport::Wifi) {
    link.emplace(harness.open_link(transport));
    auto id = harness.pair_and_connect(phone, *link);
    ASSERT_TRUE(id) << id.error().message;
    device_id = *id;
  }

  // Sends a command and opens the next box the session sends.
  nlohmann::json ask(const nlohmann::json& command) {
    link->send(phone.command(command));
    auto reply = harness.open_next(phone, *link);
    EXPECT_TRUE(reply) << reply.error().message;
    return reply ? *reply : nlohmann::json();
  }

  // The session is still there and has dealt with everything sent before.
  void expect_pong() { EXPECT_EQ(ask({{"t", "ping"}}), nlohmann::json({{"t", "pong"}})); }

  void expect_ended_silently() {
    EXPECT_FALSE(link->receive()) << "a message after the end";
    EXPECT_TRUE(link->wait_ended());
  }

  SessionHarness harness;
  TestPhone phone{"Ana's phone"};
  std::optional<PhoneLink> link;
  std::string device_id;
};

}  // namespace tavrinel::test
