// Who may connect to the WebSocket listener, for real: the harness listens inside a network
// namespace of the test's own, and the client connects from a second namespace over a link that
// carries a local address pair (10.77.0.0/24) and a non-local one (100.64.7.0/24, shared address
// space).

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/e2e/child_process.h"
#include "tests/e2e/harness_fixture.h"
#include "tests/e2e/net_namespace.h"
#include "tests/e2e/temp_home.h"

namespace tavrinel::test {
namespace {

using nlohmann::json;

constexpr LinkAddresses kLocal{"10.77.0.1", "10.77.0.2"};
constexpr LinkAddresses kNonLocal{"100.64.7.1", "100.64.7.2"};
constexpr const char* kPort = "47821";

class AdmissionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const LinkAddresses addresses[] = {kLocal, kNonLocal};
    auto made = NamespacePair::create(addresses);
    // Network namespaces need root; CI runs as root. A machine that cannot make them is reported
    // as a failure, never passed over.
    ASSERT_TRUE(made.ok()) << "cannot make network namespaces: " << made.error().message;
    namespaces_ = std::move(made.value());
  }

  std::unique_ptr<Harness> start_harness(const std::string& data) {
    return std::make_unique<Harness>(
        namespaces_->in_server(
            {harness_program(), "--port", kPort, "--data", (home_.path() / data).string()}),
        home_);
  }

  // Whether a client in the other namespace completes a WebSocket handshake with `server`.
  bool handshake_with(const std::string& server) {
    auto probe = ChildProcess::start(
        namespaces_->in_client({"/usr/bin/python3", probe_script(), kPort, "handshake", server}));
    EXPECT_TRUE(probe.ok());
    const auto line = (*probe)->read_line();
    EXPECT_EQ((*probe)->wait(), 0);
    return line && parse_line(*line).value("handshake", false);
  }

  // The next line the harness writes on standard error.
  static std::optional<std::string> next_error_line(Harness& harness) {
    return harness.process().read_error_line([](std::string_view) { return true; });
  }

  TempHome home_;
  std::unique_ptr<NamespacePair> namespaces_;
};

// The listener handles one connection after the other, so a line that a connection should not
// have caused would come before the refusal line of the non-local probe that follows it.
TEST_F(AdmissionTest, PeerRuleThenWifiSwitch) {
  auto harness = start_harness("data");
  ASSERT_TRUE(harness->wait_ready());
  const std::string refusal = "refused connection from non-local address " + kNonLocal.client;

  // A non-local peer is closed with its line (start-up lines before it are passed over).
  EXPECT_FALSE(handshake_with(kNonLocal.server));
  EXPECT_TRUE(harness->process().read_error_line([&](std::string_view l) { return l == refusal; }));

  // A local peer gets its handshake, without a line.
  EXPECT_TRUE(handshake_with(kLocal.server));
  EXPECT_FALSE(handshake_with(kNonLocal.server));
  EXPECT_EQ(next_error_line(*harness), refusal);

  // Wi-Fi off: the local peer is closed without a handshake and without a line, while the peer
  // rule still comes first for the non-local one.
  harness->command({{"cmd", "set"}, {"switch", "wifi_enabled"}, {"on", false}});
  ASSERT_TRUE(harness->settle());
  EXPECT_FALSE(handshake_with(kLocal.server));
  EXPECT_FALSE(handshake_with(kNonLocal.server));
  EXPECT_EQ(next_error_line(*harness), refusal);

  // Wi-Fi on again: the same listener takes the next connection.
  harness->command({{"cmd", "set"}, {"switch", "wifi_enabled"}, {"on", true}});
  ASSERT_TRUE(harness->settle());
  EXPECT_TRUE(handshake_with(kLocal.server));
  EXPECT_FALSE(handshake_with(kNonLocal.server));
  EXPECT_EQ(next_error_line(*harness), refusal);

  harness->command({{"cmd", "quit"}});
  EXPECT_EQ(harness->process().wait(), 0);
}

TEST_F(AdmissionTest, AHeldPortGivesOneLineAndTheHelperRunsOn) {
  auto holder = start_harness("first");
  ASSERT_TRUE(holder->wait_ready());

  auto second = start_harness("second");
  const auto line = second->process().read_error_line(
      [](std::string_view l) { return l.starts_with("cannot listen"); });
  EXPECT_EQ(line, std::string("cannot listen on port ") + kPort + ": Address already in use");
  // It still answers its commands, and "quit" ends it normally.
  EXPECT_TRUE(second->settle());
  second->command({{"cmd", "quit"}});
  EXPECT_EQ(second->process().wait(), 0);
  const auto errors = second->process().error_lines();
  EXPECT_EQ(std::count_if(errors.begin(), errors.end(),
                          [](const std::string& l) { return l.starts_with("cannot listen"); }),
            1);

  holder->command({{"cmd", "quit"}});
  EXPECT_EQ(holder->process().wait(), 0);
}

}  // namespace
}  // namespace tavrinel::test
