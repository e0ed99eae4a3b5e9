// The connection framing of the WebSocket transport, driven by an independent client (Python's
// websockets package, and raw frames where a client must break the protocol) against
// `serve_connection` with a stand-in session, so that every rule of the reader and the writer
// shows on its own.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "src/atomic_file.h"
#include "src/inline_read_executor.h"
#include "src/runtime/channel.h"
#include "src/runtime/runtime.h"
#include "src/server.h"
#include "testing/session_harness.h"
#include "testing/test_dirs.h"
#include "tests/e2e/child_process.h"
#include "tests/pairing_test_dir.h"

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
                                  << ::testing::PrintToString(child->error_lines());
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

// What the "paced" client sends: in each of 20 rounds a lone text, then a run of 10.
std::vector<std::string> paced_texts() {
  std::vector<std::string> texts;
  for (int round = 0; round < 20; ++round) {
    texts.push_back("alone-" + std::to_string(round));
    for (int i = 0; i < 10; ++i) {
      texts.push_back("run-" + std::to_string(round) + "-" + std::to_string(i));
    }
  }
  return texts;
}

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
      // A lone text goes straight to the waiting session, a run is queued for it: either way
      // every text arrives once, in order, and so does every answer.
      {"paced", R"({"in_order":true,"count":220})", paced_texts()},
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

// ---- Peers that stop reading, and the listener's bounds ----------------------------------

// A raw client on loopback: connects, sends the WebSocket upgrade request, reads the response
// headers and from then on reads only when told to. Its receive buffer is small, so a helper
// that writes to it soon finds the peer full.
class RawClient {
 public:
  explicit RawClient(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int small = 4096;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  ~RawClient() {
    if (fd_ >= 0) {
      ::close(fd_);
    }
  }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool connected() const { return connected_; }

  // The upgrade request; true once the response's headers have been read (byte by byte, so
  // nothing after them is taken).
  bool upgrade() {
    const std::string request =
        "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
    if (::write(fd_, request.data(), request.size()) != static_cast<ssize_t>(request.size())) {
      return false;
    }
    std::string response;
    char c = 0;
    while (!response.ends_with("\r\n\r\n") && ::read(fd_, &c, 1) == 1) {
      response += c;
    }
    return response.starts_with("HTTP/1.1 101");
  }

  // Waits for the helper to close the connection, reading and dropping what it sent; false when
  // it was still open after a minute (a guard, not a measure of time).
  bool wait_closed() {
    char buffer[65536];
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (std::chrono::steady_clock::now() < give_up) {
      pollfd ready{fd_, POLLIN, 0};
      if (::poll(&ready, 1, 1000) <= 0) {
        continue;
      }
      const ssize_t n = ::read(fd_, buffer, sizeof buffer);
      if (n <= 0) {
        return true;
      }
    }
    return false;
  }

  // Sends one text as a phone does: one final text frame, masked (with the zero mask, which
  // leaves the bytes as they are).
  bool send_text(std::string_view text) {
    std::string frame{static_cast<char>(0x81)};
    if (text.size() < 126) {
      frame += static_cast<char>(0x80 | text.size());
    } else {
      frame += static_cast<char>(0x80 | 126);
      frame += static_cast<char>((text.size() >> 8) & 0xFF);
      frame += static_cast<char>(text.size() & 0xFF);
    }
    frame.append(4, '\0');
    frame += text;
    return ::write(fd_, frame.data(), frame.size()) == static_cast<ssize_t>(frame.size());
  }

  // The next text the helper sent; nothing when the connection ended first, or after a minute.
  std::optional<std::string> read_text() {
    for (;;) {
      std::string head;
      if (!read_exact(head, 2)) {
        return std::nullopt;
      }
      std::uint64_t length = static_cast<unsigned char>(head[1]) & 0x7F;
      const std::size_t extended = length == 126 ? 2 : length == 127 ? 8 : 0;
      std::string more;
      if (!read_exact(more, extended)) {
        return std::nullopt;
      }
      if (extended > 0) {
        length = 0;
        for (const char c : more) {
          length = length << 8 | static_cast<unsigned char>(c);
        }
      }
      std::string payload;
      if (!read_exact(payload, length)) {
        return std::nullopt;
      }
      if ((head[0] & 0x0F) == 0x1) {
        return payload;
      }
    }
  }

  // The phone goes without a word: its side of the connection closes.
  void leave() { ::shutdown(fd_, SHUT_WR); }

  // Closed by the helper already (end of stream or reset waiting), without waiting.
  bool closed_now() {
    pollfd ready{fd_, POLLIN, 0};
    if (::poll(&ready, 1, 0) <= 0) {
      return false;
    }
    char c = 0;
    return ::recv(fd_, &c, 1, MSG_PEEK) <= 0;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;

  bool read_exact(std::string& out, std::uint64_t count) {
    out.clear();
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (out.size() < count && std::chrono::steady_clock::now() < give_up) {
      pollfd ready{fd_, POLLIN, 0};
      if (::poll(&ready, 1, 1000) <= 0) {
        continue;
      }
      char buffer[4096];
      const std::size_t wanted = std::min<std::uint64_t>(sizeof buffer, count - out.size());
      const ssize_t n = ::read(fd_, buffer, wanted);
      if (n <= 0) {
        return false;
      }
      out.append(buffer, static_cast<std::size_t>(n));
    }
    return out.size() == count;
  }
};

// Sends `count` texts of 60,000 bytes (none when 0: texts until a send fails), then ends.
rt::Task<void> flooding_session(SessionLink link, int count, std::shared_ptr<SessionLog> log) {
  {
    std::lock_guard lock(log->mutex);
    ++log->sessions;
  }
  const std::string text(60'000, 'f');
  for (int i = 0; count == 0 || i < count; ++i) {
    if (!co_await link.outgoing.send(text)) {
      break;
    }
  }
}

// Accepts one connection with a small send buffer and serves it with `run`.
rt::Task<void> accept_one_small(tcp::acceptor& acceptor, std::shared_ptr<const SessionContext> ctx,
                                SessionRunner run, ConnectionLimits limits,
                                std::shared_ptr<SessionLog> log) {
  tcp::socket socket(rt::strand_beside(acceptor.get_executor()));
  co_await acceptor.async_accept(socket, asio::use_awaitable);
  socket.set_option(asio::socket_base::send_buffer_size(4096));
  const auto strand = socket.get_executor();
  asio::co_spawn(strand, serve_and_count(std::move(socket), ctx, run, limits, log), asio::detached);
}

class StalledPeerTest : public ::testing::TestWithParam<int> {};

// A peer that stops reading holds a write for ever; the socket still goes: within the close
// limit once the session has ended (here it ends after queueing 40 texts), and after the write
// limit when the session keeps sending (0: until its send fails).
TEST_P(StalledPeerTest, TheSocketGoesEvenBehindABlockedWrite) {
  test::SessionHarness harness;
  auto log = std::make_shared<SessionLog>();
  tcp::acceptor acceptor(harness.runtime.executor(),
                         tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
  const int count = GetParam();
  SessionRunner runner = [log, count](SessionLink link) {
    return flooding_session(std::move(link), count, log);
  };
  const ConnectionLimits limits{.handshake = std::chrono::milliseconds(300),
                                .stalled_write = std::chrono::milliseconds(300)};
  harness.runtime.spawn(accept_one_small(acceptor, harness.ctx, runner, limits, log));

  RawClient client(acceptor.local_endpoint().port());
  ASSERT_TRUE(client.connected());
  ASSERT_TRUE(client.upgrade());
  EXPECT_TRUE(log->wait_connections_done(1)) << "the connection is still served";
  EXPECT_TRUE(client.wait_closed());
}

INSTANTIATE_TEST_SUITE_P(Sessions, StalledPeerTest, ::testing::Values(40, 0),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return info.param == 0 ? std::string("SessionKeepsSending")
                                                  : std::string("SessionEnded");
                         });

// A phone that leaves while its pairing request waits for the user: the request goes, the helper
// closes the connection instead of keeping it half open, and an answer that comes later pairs
// nothing. The session clock stands still, so only the phone's leaving can end the wait.
TEST(PairingOverTheSocket, APhoneThatLeavesWhileAskingIsLetGoAndNotPaired) {
  test::SessionHarness harness;
  auto log = std::make_shared<SessionLog>();
  tcp::acceptor acceptor(harness.runtime.executor(),
                         tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
  harness.runtime.spawn(accept_one_small(acceptor, harness.ctx, run_session, {}, log));

  RawClient client(acceptor.local_endpoint().port());
  ASSERT_TRUE(client.connected());
  ASSERT_TRUE(client.upgrade());
  test::TestPhone phone;
  ASSERT_TRUE(client.send_text(phone.pake1(harness.state->current_code())));
  const auto pake2 = client.read_text();
  ASSERT_TRUE(pake2);
  ASSERT_TRUE(phone.read_pake2(*pake2));
  ASSERT_TRUE(client.send_text(phone.pake3()));
  const auto waiting = client.read_text();
  ASSERT_TRUE(waiting);
  ASSERT_TRUE(phone.read_waiting(*waiting));
  const auto request = harness.pending_id();
  ASSERT_TRUE(request);

  client.leave();
  EXPECT_TRUE(client.wait_closed()) << "the helper keeps the connection of a phone that left";
  EXPECT_TRUE(log->wait_connections_done(1));
  EXPECT_FALSE(harness.pending_id()) << "the request stays after its phone left";
  harness.state->answer_pending(*request, true);
  EXPECT_TRUE(harness.state->devices().empty()) << "a phone that left was paired";
}

// The listener of the helper on an ephemeral port of all addresses, reached over loopback.
class ListenerBoundsTest : public ::testing::Test {
 protected:
  void start(ConnectionLimits limits) {
    auto [port_sender, port_receiver] = rt::oneshot<std::uint16_t>();
    auto sender = std::make_shared<rt::OneshotSender<std::uint16_t>>(std::move(port_sender));
    ListenerOptions options;
    options.limits = limits;
    options.on_listening = [sender](std::uint16_t port) { sender->send(port); };
    spawn_listener(0, std::move(options));
    auto [status, port] = port_receiver.receive_blocking(test::kHangGuard);
    ASSERT_EQ(status, rt::OneshotStatus::Value);
    port_ = *port;
  }

  // The listener at `port` (0: an ephemeral one).
  void spawn_listener(std::uint16_t port, ListenerOptions options) {
    // No session starts here: only the port and the switches matter.
    auto ctx = std::make_shared<const SessionContext>(SessionContext{
        .app = harness_.app,
        .input_queue = input_queue().first,
        .name = "Mac",
        .port = port,
        .app_state = harness_.state,
        .now_playing = rt::watch(NowPlaying{}).second,
        .media_refresh = harness_.media_refresh,
        .identity_secret = Secret32{},
        .identity_public = {},
        .apps = harness_.catalogue,
        .volume = harness_.volume,
        .blocking = &harness_.runtime.blocking(),
        .clock = harness_.clock,
        .timings = {},
    });
    harness_.runtime.spawn(run_listener(ctx, std::move(options)));
  }

  test::SessionHarness harness_;
  std::uint16_t port_ = 0;
};

// Connections that never finish the handshake are bounded: beyond 64 the oldest goes first.
TEST_F(ListenerBoundsTest, AtMost64ConnectionsWaitInTheHandshake) {
  start({.handshake = std::chrono::minutes(10), .stalled_write = std::chrono::minutes(10)});
  std::vector<std::unique_ptr<RawClient>> clients;
  for (std::size_t i = 0; i < kMaxHandshaking + 6; ++i) {
    clients.push_back(std::make_unique<RawClient>(port_));
    ASSERT_TRUE(clients.back()->connected());
  }
  for (std::size_t i = 0; i < 6; ++i) {
    EXPECT_TRUE(clients[i]->wait_closed()) << "connection " << i << " is still waiting";
  }
  // The newest are served as ever: one finishes its handshake.
  EXPECT_FALSE(clients.back()->closed_now());
  EXPECT_TRUE(clients.back()->upgrade());
}

// Another program holds the port (another user's helper on this computer): the listener says so
// in one line, tells that the port is taken, tries again, and once the port is free it listens
// on it, says so, and serves a phone there; no restart needed.
TEST_F(ListenerBoundsTest, APortHeldByAnotherProgramIsTakenOnceItIsFree) {
  asio::io_context other;
  auto holder = std::make_unique<tcp::acceptor>(other, tcp::endpoint(tcp::v4(), 0));
  const std::uint16_t port = holder->local_endpoint().port();

  auto [taken_sender, taken_receiver] = rt::oneshot<bool>();
  auto [listening_sender, listening_receiver] = rt::oneshot<std::uint16_t>();
  auto taken = std::make_shared<rt::OneshotSender<bool>>(std::move(taken_sender));
  auto listening = std::make_shared<rt::OneshotSender<std::uint16_t>>(std::move(listening_sender));
  auto told_taken = std::make_shared<std::atomic<bool>>(false);
  ::testing::internal::CaptureStderr();
  ListenerOptions options;
  options.on_listening = [listening](std::uint16_t bound) { listening->send(bound); };
  options.on_port_taken = [taken, told_taken] {
    if (!told_taken->exchange(true)) {
      taken->send(true);
    }
  };
  options.port_retry = std::chrono::milliseconds(20);
  spawn_listener(port, std::move(options));
  ASSERT_EQ(taken_receiver.receive_blocking(test::kHangGuard).first, rt::OneshotStatus::Value);

  holder.reset();
  auto [status, bound] = listening_receiver.receive_blocking(test::kHangGuard);
  const std::string said = ::testing::internal::GetCapturedStderr();
  ASSERT_EQ(status, rt::OneshotStatus::Value);
  EXPECT_EQ(*bound, port);
  RawClient client(port);
  ASSERT_TRUE(client.connected());
  EXPECT_TRUE(client.upgrade());
  const std::string number = std::to_string(port);
  EXPECT_EQ(said, "cannot listen on port " + number +
                      ": Address already in use\nlistening on port " + number +
                      " now that it is free\n");
}

// The lowest soft limit of descriptors this test sets, kept until it ends.
class DescriptorLimit {
 public:
  explicit DescriptorLimit(rlim_t soft) {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit lowered = saved_;
    lowered.rlim_cur = soft;
    ::setrlimit(RLIMIT_NOFILE, &lowered);
  }
  ~DescriptorLimit() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
  DescriptorLimit(const DescriptorLimit&) = delete;
  DescriptorLimit& operator=(const DescriptorLimit&) = delete;

 private:
  rlimit saved_{};
};

constexpr const char* kManyConnections = R"(
import resource, select, socket, sys, time
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
port, count, wanted = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
sys.stdin.readline()
conns = [socket.create_connection(("127.0.0.1", port)) for _ in range(count)]
closed = set()
give_up = time.monotonic() + 60
while len(closed) < wanted and time.monotonic() < give_up:
    ready, _, _ = select.select([c for c in conns if c not in closed], [], [], 1)
    for c in ready:
        try:
            if not c.recv(1):
                closed.add(c)
        except OSError:
            closed.add(c)
print("closed" if len(closed) >= wanted else "open", flush=True)
sys.stdin.readline()
)";

// With the descriptors nearly used up by connections, the helper's files can still be saved:
// a connection that would eat into the reserve is closed at once.
TEST_F(ListenerBoundsTest, AReserveOfDescriptorsStaysForFiles) {
  start({.handshake = std::chrono::minutes(10), .stalled_write = std::chrono::minutes(10)});
  auto child = ChildProcess::start(
      {"/usr/bin/python3", "-c", kManyConnections, std::to_string(port_), "100", "40"});
  ASSERT_TRUE(child.ok()) << child.error().message;
  int open_now = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    (void)entry;
    ++open_now;
  }
  std::optional<std::string> line;
  testing::TestDir dir;
  Result<void> saved = make_error("not tried");
  {
    const DescriptorLimit limit(static_cast<rlim_t>(open_now + kDescriptorReserve + 20));
    (*child)->write_line("go");
    line = (*child)->read_line(std::chrono::seconds(90));
    const std::string text = "{}";
    saved = write_file_atomically(
        dir.path() / "devices.v2.json",
        std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), 0666);
  }
  EXPECT_EQ(line, "closed") << "connections beyond the reserve were not closed";
  EXPECT_TRUE(saved.ok()) << saved.error().message;
  (*child)->close_stdin();
  EXPECT_EQ((*child)->wait(), 0);
}

// The io_context (worker) of a place.
const asio::execution_context* worker_of(const ConnectionSpread::Place& place) {
  return &asio::query(place.strand, asio::execution::context);
}

// A new connection goes to the worker with the fewest live connections, a tie to the worker that
// took the last one: a phone that comes back again and again lands on the worker it left, not
// beside a phone that stays, whether its last connection has ended before it arrives or not.
TEST(ConnectionSpreadTest, ANewConnectionGoesToTheWorkerWithFewestLiveOnes) {
  rt::Runtime runtime(2, 1);
  const auto spread = std::make_shared<ConnectionSpread>(runtime.executor());
  const ConnectionSpread::Place steady = spread->place();
  ConnectionSpread::Place coming = spread->place();
  const auto* free_worker = worker_of(coming);
  EXPECT_NE(free_worker, worker_of(steady));
  for (const bool ended_first : {true, false, true, false}) {
    if (ended_first) {
      coming = {};
    }
    ConnectionSpread::Place next = spread->place();
    EXPECT_EQ(worker_of(next), free_worker) << (ended_first ? "after" : "before") << " it ended";
    coming = std::move(next);
  }
  // A tie goes to the worker that took the last; once that one carries more, the next goes to
  // the other.
  const ConnectionSpread::Place third = spread->place();
  EXPECT_EQ(worker_of(third), free_worker);
  EXPECT_EQ(worker_of(spread->place()), worker_of(steady));

  asio::io_context outside;
  const auto alone = std::make_shared<ConnectionSpread>(outside.get_executor());
  EXPECT_EQ(worker_of(alone->place()), &outside);
}

// A read's completion posted through InlineReadExecutor: on its strand it runs before the post
// returns, a long chain of such completions (a run of buffered frames) runs whole and in order
// with the nesting bounded, and a completion posted from elsewhere is queued on the strand.
TEST(InlineReadExecutor, RunsCompletionsOnItsStrandAtOnceWithBoundedNesting) {
  asio::io_context io(1);
  const InlineReadExecutor::Strand strand = asio::make_strand(io);
  const InlineReadExecutor completion(strand);
  constexpr int kChain = 10'000;
  std::vector<int> ran;
  int depth = 0;
  int deepest = 0;
  bool first_at_once = false;
  std::function<void(int)> step = [&](int n) {
    ++depth;
    deepest = std::max(deepest, depth);
    ran.push_back(n);
    if (n + 1 < kChain) {
      asio::post(asio::bind_executor(completion, [&step, n] { step(n + 1); }));
    }
    --depth;
  };
  asio::post(strand, [&] {
    asio::post(asio::bind_executor(completion, [&step] { step(0); }));
    first_at_once = !ran.empty();
  });
  bool queued_from_elsewhere = false;
  asio::post(io, [&] {
    asio::post(asio::bind_executor(completion, [&] { queued_from_elsewhere = true; }));
    EXPECT_FALSE(queued_from_elsewhere) << "ran off its strand's turn";
  });
  io.run();
  EXPECT_TRUE(first_at_once);
  EXPECT_TRUE(queued_from_elsewhere);
  ASSERT_EQ(ran.size(), static_cast<std::size_t>(kChain));
  for (int i = 0; i < kChain; ++i) {
    ASSERT_EQ(ran[i], i);
  }
  EXPECT_GT(deepest, 1) << "no completion ran at once";
  EXPECT_LT(deepest, 100) << "the nesting grew with the chain";
}

}  // namespace
}  // namespace tavrinel
