#include "src/server.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include <cstdio>
#include <string>
#include <string_view>
#include <utility>

#include "src/pairing.h"
#include "src/runtime/channel.h"
#include "src/runtime/panic.h"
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

constexpr std::string_view kCannotListen = "cannot listen on port {}: {}";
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
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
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
  for (;;) {
    auto [error, size] = co_await ws.async_read(buffer, kAwait);
    if (error) {
      co_return;
    }
    const bool text = ws.got_text();
    std::string message = boost::beast::buffers_to_string(buffer.data());
    buffer.consume(buffer.size());
    if (text && !co_await incoming.send(std::move(message))) {
      co_return;
    }
  }
}

// Sends each queued text as one message, then closes the WebSocket with a close frame without a
// status code. Ends when the session has dropped its end and everything queued is sent, or after
// a send error.
rt::Task<void> write_frames(WebSocket& ws, rt::Receiver<std::string> outgoing) {
  for (;;) {
    std::optional<std::string> text = co_await outgoing.receive();
    if (!text) {
      break;
    }
    auto [error, size] = co_await ws.async_write(asio::buffer(*text), kAwait);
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

rt::Task<void> serve_connection(tcp::socket stream, std::shared_ptr<const SessionContext> ctx,
                                SessionRunner run, ConnectionLimits limits) {
  boost::system::error_code ignored;
  stream.set_option(tcp::no_delay(true), ignored);
  WebSocket ws(std::move(stream));
  configure(ws, limits);
  if (auto [error] = co_await ws.async_accept(kAwait); error) {
    co_return;
  }
  auto [incoming_tx, incoming_rx] = rt::channel<std::string>(kQueueCapacity);
  auto [outgoing_tx, outgoing_rx] = rt::channel<std::string>(kQueueCapacity);
  SessionLink link{std::move(ctx), Transport::Wifi, std::move(incoming_rx), std::move(outgoing_tx)};
  // The three run side by side on this strand. When the session ends, its ends of both queues go
  // with it: a reader waiting for room stops at once, and the writer drains what was queued and
  // closes; a reader still waiting on the socket is ended by that close (or its time limit).
  // Each part is named before the co_await (see task.h on GCC 12 and temporaries).
  rt::Task<void> session = run(std::move(link));
  rt::Task<void> writer = write_frames(ws, std::move(outgoing_rx));
  rt::Task<void> reader = read_frames(ws, std::move(incoming_tx));
  co_await (std::move(session) && std::move(writer) && std::move(reader));
}

rt::Task<void> run_listener(std::shared_ptr<const SessionContext> ctx, ListenerOptions options) {
  const auto executor = co_await asio::this_coro::executor;
  // Every connection gets a strand of its own on the run time's io_context (this task runs on a
  // strand of it), so that its reader, writer and session never run at the same time.
  auto& io = static_cast<asio::io_context&>(asio::query(executor, asio::execution::context));
  const std::uint16_t port = ctx->port;

  tcp::acceptor acceptor(executor);
  const tcp::endpoint endpoint(asio::ip::make_address_v4(kListenAddress), port);
  boost::system::error_code error;
  acceptor.open(endpoint.protocol(), error);
  if (!error)
    acceptor.set_option(tcp::acceptor::reuse_address(true), error);
  if (!error)
    acceptor.bind(endpoint, error);
  if (!error)
    acceptor.listen(kBacklog, error);
  if (error) {
    log_line(kCannotListen, {std::to_string(port), error.message()});
    co_return;
  }
  if (options.on_listening) {
    options.on_listening(acceptor.local_endpoint().port());
  }

  for (;;) {
    tcp::socket socket(asio::make_strand(io));
    if (auto [failed] = co_await acceptor.async_accept(socket, kAwait); failed) {
      co_await rt::sleep_for(options.accept_pause);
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
    const auto strand = socket.get_executor();
    asio::co_spawn(strand, serve_connection(std::move(socket), ctx, run_session, options.limits),
                   report_if_failed);
  }
}

}  // namespace tavrinel
