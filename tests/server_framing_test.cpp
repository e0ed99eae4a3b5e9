// The connection framing of the WebSocket transport, driven by an independent client (Python's
// websockets package, and raw frames where a client must break the protocol) against
// `serve_connection` with a stand-in session, so that every rule of the reader and the writer
// shows on its own.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "src/runtime/channel.h"
#include "src/server.h"
#include "testing/session_harness.h"
#include "testing/test_dirs.h"
#include "tests/e2e/child_process.h"

namespace tavrinel {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using nlohmann::json;
using test::ChildProcess;

// What the stand-in sessions saw, shared with the test thread.
struct SessionLog {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> received;
  int sessions = 0;
  int connections_done = 0;

  void add(std::string text) {
    std::lock_guard lock(mutex);
    received.push_back(std::move(text));
  }
  std::vector<std::string> texts() {
    std::lock_guard lock(mutex);
    return received;
  }
  // Waits until every connection that was accepted has ended its task.
  bool wait_connections_done(int count) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, ChildProcess::patience,
                            [&] { return connections_done >= count; });
  }
};

// Echoes every text; "finish" is answered with three last texts and the session ends at once,
// leaving them queued for the writer. Holds before reading while `hold` is given and empty.
rt::Task<void> echo_session(SessionLink link, std::shared_ptr<SessionLog> log,
                            std::shared_ptr<rt::Receiver<bool>> hold) {
  {
    std::lock_guard lock(log->mutex);
    ++log->sessions;
  }
  if (hold) {
    co_await hold->receive();
  }
  while (auto text = co_await link.incoming.receive()) {
    log->add(*text);
    if (*text == "finish") {
      for (const char* last : {"last-1", "last-2", "last-3"}) {
        co_await link.outgoing.send(last);
      }
      co_return;
    }
    if (!co_await link.outgoing.send(*text)) {
      co_return;
    }
  }
}

// Serves every connection of the acceptor with `run`, counting the connections that ended.
rt::Task<void> serve_and_count(tcp::socket socket, std::shared_ptr<const SessionContext> ctx,
                               SessionRunner run, ConnectionLimits limits,
                               std::shared_ptr<SessionLog> log) {
  rt::Task<void> serving =
      serve_connection(std::move(socket), std::move(ctx), std::move(run), limits);
  co_await std::move(serving);
  std::lock_guard lock(log->mutex);
  ++log->connections_done;
  log->changed.notify_all();
}

rt::Task<void> accept_loop(rt::Runtime& runtime, tcp::acceptor acceptor,
                           std::shared_ptr<const SessionContext> ctx, SessionRunner run,
                           ConnectionLimits limits, std::shared_ptr<SessionLog> log) {
  for (;;) {
    tcp::socket socket(runtime.executor());
    co_await acceptor.async_accept(socket, asio::use_awaitable);
    const auto strand = socket.get_executor();
    asio::co_spawn(strand, serve_and_count(std::move(socket), ctx, run, limits, log),
                   asio::detached);
  }
}

class FramingTest : public ::testing::Test {
 protected:
  // Accepts connections on a loopback port of its own and serves each with the stand-in session.
  void start(ConnectionLimits limits = {}, bool hold = false) {
    std::shared_ptr<rt::Receiver<bool>> gate;
    if (hold) {
      auto [tx, rx] = rt::channel<bool>(1);
      release_ = std::move(tx);
      gate = std::make_shared<rt::Receiver<bool>>(std::move(rx));
    }
    SessionRunner runner = [log = log_, gate](SessionLink link) {
      return echo_session(std::move(link), log, gate);
    };
    tcp::acceptor acceptor(harness_.runtime.executor(),
                           tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
    port_ = acceptor.local_endpoint().port();
    harness_.runtime.spawn(accept_loop(harness_.runtime, std::move(acceptor), harness_.ctx,
                                       std::move(runner), limits, log_));
  }

  std::unique_ptr<ChildProcess> probe(const std::string& scenario) {
    auto child = ChildProcess::start({"/usr/bin/python3",
                                      (test::source_dir() / "tests/e2e/ws_probe.py").string(),
                                      std::to_string(port_), scenario});
    EXPECT_TRUE(child.ok()) << child.error().message;
    return std::move(child.value());
  }

  // Runs one scenario of the client to its end: what it reported.
  json run_probe(const std::string& scenario) {
    auto child = probe(scenario);
    auto line = child->read_line();
    EXPECT_TRUE(line.has_value()) << scenario << " said nothing; stderr:\n"
                                  << testing::PrintToString(child->error_lines());
    EXPECT_EQ(child->wait(), 0);
    return line ? json::parse(*line) : json();
  }

  test::SessionHarness harness_;
  std::shared_ptr<SessionLog> log_ = std::make_shared<SessionLog>();
  std::optional<rt::Sender<bool>> release_;
  std::uint16_t port_ = 0;
};

struct FramingCase {
  const char* scenario;
  const char* reported;               // what the client must report (JSON)
  std::vector<std::string> received;  // what the session must get, in order
};

// Limits short enough that a client which stalls a handshake is dropped soon, long enough for a
// well-behaved client on a busy machine.
constexpr ConnectionLimits kShortLimits{std::chrono::seconds(1)};

TEST_F(FramingTest, ReaderAndWriterFollowTheMessageRules) {
  const std::vector<FramingCase> cases = {
      // 65,536 bytes arrive whole; one byte more ends the connection undelivered.
      {"limits",
       R"({"echoed":65536,"same":true,"oversize_close_code":1009})",
       {std::string(65536, 'a')}},
      // Binary messages and pings are passed over; the session runs on.
      {"ignored", R"({"pong":true,"echo":"still here"})", {"still here"}},
      // Invalid UTF-8 and an unmasked frame end the connection; nothing reaches the session.
      {"invalid_utf8", R"({"texts":[],"close_code":1007,"ended":true})", {}},
      {"unmasked", R"({"texts":[],"close_code":1002,"ended":true})", {}},
      // What the session queued before it ended goes out before the close frame, which carries
      // no status code (1005 is how a client reports that).
      {"finish", R"({"messages":["last-1","last-2","last-3"],"close_code":1005})", {"finish"}},
  };
  start();
  int connections = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scenario);
    const std::size_t before = log_->texts().size();
    EXPECT_EQ(run_probe(c.scenario), json::parse(c.reported));
    ASSERT_TRUE(log_->wait_connections_done(++connections));
    const auto texts = log_->texts();
    EXPECT_EQ(
        std::vector<std::string>(texts.begin() + static_cast<std::ptrdiff_t>(before), texts.end()),
        c.received);
  }
}

TEST_F(FramingTest, HandshakesThatFailStartNoSession) {
  start(kShortLimits);
  // A plain HTTP request, and a client that never sends its request within the limit.
  EXPECT_EQ(run_probe("not_upgrade"), json::parse(R"({"upgraded":false,"ended":true})"));
  EXPECT_EQ(run_probe("silent"), json::parse(R"({"ended":true})"));
  ASSERT_TRUE(log_->wait_connections_done(2));
  std::lock_guard lock(log_->mutex);
  EXPECT_EQ(log_->sessions, 0);
}

TEST_F(FramingTest, APeerThatNeverAnswersTheCloseIsDroppedAfterTheLimit) {
  start(kShortLimits);
  EXPECT_EQ(
      run_probe("deaf_to_close"),
      json::parse(R"({"texts":["last-1","last-2","last-3"],"close_code":null,"ended":true})"));
  EXPECT_TRUE(log_->wait_connections_done(1));
}

TEST_F(FramingTest, ASlowSessionHoldsTheReaderBackWithoutLosingAText) {
  start({}, /*hold=*/true);
  auto child = probe("burst");
  // Every text is on its way (more than the 64 the incoming queue holds) before the session
  // takes the first.
  const auto sent = child->read_line();
  ASSERT_TRUE(sent.has_value());
  ASSERT_EQ(json::parse(*sent), json::parse(R"({"sent":100})"));
  ASSERT_TRUE(release_->try_send(true));
  const auto line = child->read_line();
  ASSERT_TRUE(line.has_value());
  EXPECT_EQ(json::parse(*line), json::parse(R"({"in_order":true,"count":100})"));
  EXPECT_EQ(log_->texts().size(), 100u);
  EXPECT_EQ(child->wait(), 0);
}

}  // namespace
}  // namespace tavrinel
