#include "src/server.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <limits>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "src/error_line.h"
#include "src/inline_read_executor.h"
#include "src/pairing.h"
#include "src/runtime/channel.h"
#include "src/runtime/hand_over.h"
#include "src/runtime/panic.h"
#include "src/runtime/runtime.h"
#include "src/runtime/sleep.h"

namespace tavrinel {
namespace {

namespace asio = boost::asio;
namespace websocket = boost::beast::websocket;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

using WebSocket = websocket::stream<tcp::socket>;

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

constexpr std::string_view kListenAddress = "0.0.0.0";
constexpr int kBacklog = 128;
constexpr std::size_t kQueueCapacity = 64;
constexpr std::size_t kLargestMessage = 65536;  // also the largest frame
constexpr std::size_t kWriteBuffer = 131072;
// A read that waited this long found the link quiet: the peer sent one text and now waits. A text
// already buffered, or one of a run, is read in a few microseconds.
constexpr auto kQuietRead = std::chrono::microseconds(20);

constexpr std::string_view kCannotListen = "cannot listen on port {}: {}";
constexpr std::string_view kListeningAgain = "listening on port {} now that it is free";
constexpr std::string_view kRefused = "refused connection from non-local address {}";

// Fills the "{}" of a log text in order and writes it as one line on standard error.
void log_line(std::string_view pattern, std::initializer_list<std::string_view> values) {
  std::string line;
  auto value = values.begin();
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (pattern.substr(i, 2) == "{}" && value != values.end()) {
      line += *value++;
      ++i;
    } else {
      line += pattern[i];
    }
  }
  write_error_line(line);
}

// Closes a connection's socket when a time limit passes. A write the peer does not take never ends
// by itself, and the close of the WebSocket waits behind it; closing the socket ends both (and
// the read beside them) at once. Used only on the connection's strand.
class SocketDeadline {
 public:
  explicit SocketDeadline(WebSocket& ws) : ws_(ws), timer_(ws.get_executor()) {}
  SocketDeadline(const SocketDeadline&) = delete;
  SocketDeadline& operator=(const SocketDeadline&) = delete;
  ~SocketDeadline() { state_->alive = false; }

  // Starts the limit, or starts it again.
  void start(std::chrono::milliseconds limit) {
    const std::uint64_t generation = ++state_->generation;
    timer_.expires_after(limit);
    timer_.async_wait([state = state_, ws = &ws_, generation](boost::system::error_code error) {
      // A limit started again after it fired, but before this ran, does not count.
      if (error || !state->alive || state->generation != generation) {
        return;
      }
      boost::system::error_code ignored;
      ws->next_layer().close(ignored);
    });
  }

 private:
  struct State {
    bool alive = true;
    std::uint64_t generation = 0;
  };
  WebSocket& ws_;
  asio::steady_timer timer_;
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// Closes a connection's socket once one write has waited `limit` for the peer to take it. Nearly
// every write ends at once, so a write costs only a clock reading: the timer is armed when a write
// starts while none is armed, and when it rings, a write still going is judged by its own start
// (the timer is armed again for the rest of its time) and an idle link leaves it unarmed. Setting
// and cancelling a timer for every write would queue a cancelled wait for every reply, a turn of
// the scheduler for nothing. Used only on the connection's strand.
class StalledWriteWatch {
 public:
  StalledWriteWatch(WebSocket& ws, std::chrono::milliseconds limit)
      : ws_(ws), timer_(ws.get_executor()), limit_(limit) {}
  StalledWriteWatch(const StalledWriteWatch&) = delete;
  StalledWriteWatch& operator=(const StalledWriteWatch&) = delete;
  ~StalledWriteWatch() {
    state_->alive = false;
    timer_.cancel();
  }

  void write_started() {
    state_->writing = true;
    state_->since = std::chrono::steady_clock::now();
    if (!state_->armed) {
      arm(limit_);
    }
  }

  void write_ended() { state_->writing = false; }

 private:
  struct State {
    bool alive = true;
    bool armed = false;
    bool writing = false;
    std::chrono::steady_clock::time_point since{};
  };

  void arm(std::chrono::steady_clock::duration after) {
    state_->armed = true;
    timer_.expires_after(after);
    timer_.async_wait([this, state = state_](boost::system::error_code error) {
      // Cancelled only when the watch goes, and then `this` is gone too.
      if (error || !state->alive) {
        return;
      }
      state->armed = false;
      if (!state->writing) {
        return;
      }
      const auto waited = std::chrono::steady_clock::now() - state->since;
      if (waited < limit_) {
        arm(limit_ - waited);
        return;
      }
      boost::system::error_code ignored;
      ws_.next_layer().close(ignored);
    });
  }

  WebSocket& ws_;
  asio::steady_timer timer_;
  const std::chrono::milliseconds limit_;
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// The descriptor limit of the process (its soft limit); a very large one counts as unlimited.
rlim_t descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
    return RLIM_INFINITY;
  }
  return limit.rlim_cur;
}

// Descriptors are handed out lowest first: an accepted socket whose number lies within the
// reserve means that every one below it is taken.
bool eats_into_reserve(tcp::socket& socket) {
  const rlim_t limit = descriptor_limit();
  if (limit == RLIM_INFINITY || limit > static_cast<rlim_t>(std::numeric_limits<int>::max())) {
    return false;
  }
  return socket.native_handle() >= static_cast<int>(limit) - kDescriptorReserve;
}

// Every socket of the listener is close-on-exec from the moment it exists. Asio opens and
// accepts sockets without the flag, to be set a moment later, and a child started by another
// thread in that moment would keep them: with the listener, port 47821 stays taken after the
// helper ends and the next helper cannot bind it. So the listener's socket is opened here, and
// connections are taken with accept4.
boost::system::error_code open_listener_socket(tcp::acceptor& acceptor) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return {errno, boost::system::system_category()};
  }
  boost::system::error_code error;
  acceptor.assign(tcp::v4(), fd, error);
  if (error) {
    ::close(fd);
  }
  return error;
}

// Opens, binds and listens; on failure the acceptor is left closed, ready for another try.
boost::system::error_code open_listener(tcp::acceptor& acceptor, const tcp::endpoint& endpoint) {
  boost::system::error_code error = open_listener_socket(acceptor);
  if (!error)
    acceptor.set_option(tcp::acceptor::reuse_address(true), error);
  if (!error)
    acceptor.bind(endpoint, error);
  if (!error)
    acceptor.listen(kBacklog, error);
  // A connection that goes between the listener's report and its taking leaves nothing to take:
  // accept4 then answers at once instead of waiting for the next.
  if (!error)
    acceptor.non_blocking(true, error);
  if (error && acceptor.is_open()) {
    boost::system::error_code ignored;
    acceptor.close(ignored);
  }
  return error;
}

// Takes a connection the listener reported ready into `socket`. False when none was taken:
// `gone` when it went before it was taken (the listener is then waited on again at once),
// otherwise the kernel refused, as when no descriptor is left.
bool take_connection(tcp::acceptor& acceptor, tcp::socket& socket, bool& gone) {
  const int fd = ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) {
    gone = errno == EAGAIN || errno == EWOULDBLOCK || errno == ECONNABORTED || errno == EINTR;
    return false;
  }
  boost::system::error_code error;
  socket.assign(tcp::v4(), fd, error);
  if (error) {
    ::close(fd);
    return false;
  }
  return true;
}

void configure(WebSocket& ws, const ConnectionLimits& limits) {
  ws.read_message_max(kLargestMessage);
  ws.write_buffer_bytes(kWriteBuffer);
  // One outgoing text is one frame, however long: the write buffer never splits it.
  ws.auto_fragment(false);
  ws.text(true);
  websocket::stream_base::timeout timeout{};
  timeout.handshake_timeout = limits.handshake;  // Beast applies it to the closing handshake too
  timeout.idle_timeout = websocket::stream_base::none();
  timeout.keep_alive_pings = false;
  ws.set_option(timeout);
}

// Copies text messages into the session's incoming queue until the connection or the queue ends.
// Binary messages and control frames are passed over; Beast answers pings and closes itself.
rt::Task<void> read_frames(WebSocket& ws, rt::Sender<std::string> incoming) {
  boost::beast::flat_buffer buffer;
  const auto executor = co_await asio::this_coro::executor;
  const auto* strand = executor.target<InlineReadExecutor::Strand>();
  if (strand == nullptr) {
    panic("a connection's reader must run on a strand of an io_context");
  }
  const InlineReadExecutor completion(*strand);
  for (;;) {
    const auto asked = std::chrono::steady_clock::now();
    auto [error, size] = co_await ws.async_read(buffer, asio::bind_executor(completion, kAwait));
    if (error) {
      co_return;
    }
    const bool after_quiet = std::chrono::steady_clock::now() - asked >= kQuietRead;
    if (!ws.got_text()) {
      buffer.consume(buffer.size());
      continue;
    }
    std::string message = boost::beast::buffers_to_string(buffer.data());
    buffer.consume(buffer.size());
    // Waiting only when the queue is full keeps back-pressure and order without a wait per text.
    // A text that ends a quiet spell (a command the phone now waits on) is handed to a waiting
    // session, which handles and answers it on this thread before the next read; texts that
    // come in a run are only queued, so that the reader takes the rest of the run first and the
    // session then handles them together.
    const auto push = [&] { return incoming.try_push(message); };
    if (after_quiet ? rt::hand_over(push) : push()) {
      continue;
    }
    if (incoming.is_closed() || !co_await incoming.send(std::move(message))) {
      co_return;
    }
  }
}

// Sends each queued text as one message, then closes the WebSocket with a close frame without a
// status code. Ends when the session has dropped its end and everything queued is sent, or after
// a send error; a text the peer does not take within `stall_limit` closes the socket.
rt::Task<void> write_frames(WebSocket& ws, rt::Receiver<std::string> outgoing,
                            std::chrono::milliseconds stall_limit) {
  StalledWriteWatch stalled(ws, stall_limit);
  for (;;) {
    std::optional<std::string> text = co_await outgoing.receive();
    if (!text) {
      break;
    }
    stalled.write_started();
    auto [error, size] = co_await ws.async_write(asio::buffer(*text), kAwait);
    stalled.write_ended();
    if (error) {
      break;
    }
  }
  // The session's next send fails from here on, so it ends instead of waiting for room.
  outgoing.close();
  // Named, not a temporary of the co_await expression (see task.h on GCC 12).
  const websocket::close_reason no_status(websocket::close_code::none);
  co_await ws.async_close(no_status, kAwait);
}

// The session on a strand of its own beside the connection's, on the same worker, then the close
// limit back on the connection's strand: from the session's end, whatever is left (the queued
// texts, the closing handshake, a write the peer does not take) has that long before the socket
// closes. The session touches only its queues, never the socket, so it need not share the
// reader's strand; on the reader's worker, a lone text and its reply pass reader, session and
// writer on one thread.
rt::Task<void> session_then_close_limit(rt::Task<void> session, SocketDeadline& closing,
                                        std::chrono::milliseconds limit) {
  const auto executor = co_await asio::this_coro::executor;
  co_await asio::co_spawn(rt::strand_beside(executor), std::move(session), asio::use_awaitable);
  closing.start(limit);
}

void report_if_failed(std::exception_ptr error) {
  if (error) {
    report_escaped_exception(error);
  }
}

}  // namespace

bool is_local_address(const boost::asio::ip::address_v4& address) {
  const auto octets = address.to_bytes();
  const auto a = octets[0];
  const auto b = octets[1];
  return a == 10 || a == 127 || (a == 172 && (b & 0xF0) == 0x10) || (a == 192 && b == 168) ||
         (a == 169 && b == 254);
}

// A connection's place in the handshake queue, taken in the order the connections were accepted:
// the connections then run on different workers, and their handshakes start in any order.
struct HandshakePlace {
  std::weak_ptr<HandshakeQueue> queue;
  asio::any_io_executor strand;
  // Read and written only on `strand`.
  tcp::socket* socket = nullptr;  // set while the handshake runs
  bool dropped = false;           // the queue let the connection go
};

// The connections in the WebSocket handshake, oldest first. Shared by the listener's connections,
// each on its own strand; a dropped connection's socket is closed on that strand.
class HandshakeQueue : public std::enable_shared_from_this<HandshakeQueue> {
 public:
  explicit HandshakeQueue(std::size_t capacity) : capacity_(capacity) {}

  // Counts a connection in, as it is accepted; beyond the capacity the oldest is dropped.
  std::shared_ptr<HandshakePlace> enter(asio::any_io_executor strand) {
    auto place = std::make_shared<HandshakePlace>(HandshakePlace{weak_from_this(), strand});
    std::shared_ptr<HandshakePlace> dropped;
    {
      std::lock_guard lock(mutex_);
      places_.push_back(place);
      if (places_.size() > capacity_) {
        dropped = std::move(places_.front());
        places_.pop_front();
      }
    }
    if (dropped) {
      asio::post(dropped->strand, [dropped] {
        dropped->dropped = true;
        if (dropped->socket != nullptr) {
          boost::system::error_code ignored;
          dropped->socket->close(ignored);
        }
      });
    }
    return place;
  }

  // Counts a connection out once its handshake has ended, either way.
  void leave(const std::shared_ptr<HandshakePlace>& place) {
    std::lock_guard lock(mutex_);
    std::erase(places_, place);
  }

 private:
  const std::size_t capacity_;
  std::mutex mutex_;
  std::deque<std::shared_ptr<HandshakePlace>> places_;
};

namespace {

// The handshake of a connection with a place in the queue: a connection dropped before it began
// is closed at once, one dropped meanwhile is closed by the queue; on every way out of the
// handshake the connection is counted out. On the connection's strand.
class HandshakeTurn {
 public:
  HandshakeTurn(std::shared_ptr<HandshakePlace> place, tcp::socket& socket)
      : place_(std::move(place)) {
    if (!place_) {
      return;
    }
    if (place_->dropped) {
      boost::system::error_code ignored;
      socket.close(ignored);
      return;
    }
    place_->socket = &socket;
  }
  HandshakeTurn(const HandshakeTurn&) = delete;
  HandshakeTurn& operator=(const HandshakeTurn&) = delete;
  ~HandshakeTurn() { end(); }
  void end() {
    if (!place_) {
      return;
    }
    place_->socket = nullptr;
    if (const auto queue = place_->queue.lock()) {
      queue->leave(place_);
    }
    place_.reset();
  }

 private:
  std::shared_ptr<HandshakePlace> place_;
};

}  // namespace

ConnectionSpread::ConnectionSpread(const asio::any_io_executor& near)
    : workers_(rt::strand_on_each_worker(near)), live_(workers_.size(), 0) {}

ConnectionSpread::Place ConnectionSpread::place() {
  std::size_t chosen = 0;
  {
    std::lock_guard lock(mutex_);
    chosen = last_;
    for (std::size_t worker = 0; worker < live_.size(); ++worker) {
      if (live_[worker] < live_[chosen]) {
        chosen = worker;
      }
    }
    ++live_[chosen];
    last_ = chosen;
  }
  std::shared_ptr<void> live(
      nullptr, [spread = shared_from_this(), chosen](void*) { spread->leave(chosen); });
  return Place{rt::strand_beside(workers_[chosen]), std::move(live)};
}

bool move_to_strand(tcp::socket& socket, const asio::any_io_executor& strand) {
  boost::system::error_code error;
  const tcp::socket::native_handle_type handle = socket.release(error);
  if (error) {
    socket.close(error);
    return false;
  }
  tcp::socket moved(strand);
  moved.assign(tcp::v4(), handle, error);
  if (error) {
    ::close(handle);
    return false;
  }
  socket = std::move(moved);
  return true;
}

void ConnectionSpread::leave(std::size_t worker) {
  std::lock_guard lock(mutex_);
  --live_[worker];
}

rt::Task<void> serve_connection(tcp::socket stream, std::shared_ptr<const SessionContext> ctx,
                                SessionRunner run, ConnectionLimits limits,
                                std::shared_ptr<HandshakePlace> handshake) {
  boost::system::error_code ignored;
  stream.set_option(tcp::no_delay(true), ignored);
  WebSocket ws(std::move(stream));
  configure(ws, limits);
  {
    HandshakeTurn turn(std::move(handshake), ws.next_layer());
    if (auto [error] = co_await ws.async_accept(kAwait); error) {
      co_return;
    }
  }
  auto [incoming_tx, incoming_rx] = rt::channel<std::string>(kQueueCapacity);
  auto [outgoing_tx, outgoing_rx] = rt::channel<std::string>(kQueueCapacity);
  SessionLink link{std::move(ctx), Transport::Wifi, std::move(incoming_rx), std::move(outgoing_tx)};
  // The three run side by side on this strand. When the session ends, its ends of both queues go
  // with it: a reader waiting for room stops at once, and the writer drains what was queued and
  // closes; a reader still waiting on the socket is ended by that close, or by the close limit.
  // Each part is named before the co_await (see task.h on GCC 12 and temporaries).
  // Once the session has ended, the close limit runs.
  SocketDeadline closing(ws);
  rt::Task<void> session =
      session_then_close_limit(run(std::move(link)), closing, limits.handshake);
  rt::Task<void> writer = write_frames(ws, std::move(outgoing_rx), limits.stalled_write);
  rt::Task<void> reader = read_frames(ws, std::move(incoming_tx));
  co_await (std::move(session) && std::move(writer) && std::move(reader));
}

rt::Task<void> run_listener(std::shared_ptr<const SessionContext> ctx, ListenerOptions options) {
  const auto executor = co_await asio::this_coro::executor;
  const std::uint16_t port = ctx->port;

  tcp::acceptor acceptor(executor);
  const tcp::endpoint endpoint(asio::ip::make_address_v4(kListenAddress), port);
  // Another program may hold the port (another user's helper on this computer): the listener
  // tries again until it is free, so the helper never needs a restart to be reached. The line
  // is said once per kind of failure, not at every try.
  std::string said;
  for (;;) {
    const boost::system::error_code error = open_listener(acceptor, endpoint);
    if (!error) {
      break;
    }
    if (error.message() != said) {
      said = error.message();
      log_line(kCannotListen, {std::to_string(port), said});
    }
    if (error == asio::error::address_in_use && options.on_port_taken) {
      options.on_port_taken();
    }
    co_await rt::sleep_for(options.port_retry);
  }
  if (!said.empty()) {
    log_line(kListeningAgain, {std::to_string(port)});
  }
  if (options.on_listening) {
    options.on_listening(acceptor.local_endpoint().port());
  }
  boost::system::error_code error;

  const auto handshakes = std::make_shared<HandshakeQueue>(kMaxHandshaking);
  const auto spread = std::make_shared<ConnectionSpread>(executor);
  for (;;) {
    tcp::socket socket(executor);
    bool gone = false;
    auto [failed] = co_await acceptor.async_wait(tcp::acceptor::wait_read, kAwait);
    if (failed || !take_connection(acceptor, socket, gone)) {
      if (!gone) {
        co_await rt::sleep_for(options.accept_pause);
      }
      continue;
    }
    if (eats_into_reserve(socket)) {
      continue;
    }
    const tcp::endpoint peer = socket.remote_endpoint(error);
    if (error) {
      continue;
    }
    const auto address = peer.address().to_v4();
    if (!is_local_address(address)) {
      log_line(kRefused, {address.to_string()});
      continue;
    }
    if (!ctx->app_state->wifi_enabled()) {
      continue;
    }
    // Every connection gets a strand of its own, so that its reader and writer never run at the
    // same time, on the worker with the fewest live connections once it has arrived (those that
    // ended meanwhile no longer counted), where it is counted until it ends.
    ConnectionSpread::Place place = spread->place();
    if (!move_to_strand(socket, place.strand)) {
      continue;
    }
    const auto strand = socket.get_executor();
    asio::co_spawn(
        strand,
        serve_connection(std::move(socket), ctx, run_session, options.limits,
                         handshakes->enter(strand)),
        [live = std::move(place.live)](std::exception_ptr error) { report_if_failed(error); });
  }
}

}  // namespace tavrinel
