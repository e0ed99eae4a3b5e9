#pragma once

// The WebSocket transport: a TCP listener for phones on the local network, and per connection a
// task that runs one "wifi" session with a reader and a writer beside it, which move whole JSON
// texts between the socket and the session's two queues.

#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "src/runtime/task.h"
#include "src/session.h"

namespace tavrinel {

// The time limits of the transport; the defaults are the helper's, tests shorten them.
struct ConnectionLimits {
  // The WebSocket handshake, and the closing of a finished connection: once its session has
  // ended, the socket is closed after this at the latest, even behind a write the peer does not
  // take.
  std::chrono::milliseconds handshake{std::chrono::seconds(30)};
  // A write that the peer does not take within this ends the connection (a peer that stopped
  // reading would otherwise hold it, and its session, for ever).
  std::chrono::milliseconds stalled_write{std::chrono::seconds(30)};
};

// The most connections that may wait in the WebSocket handshake at once; a new one beyond it
// drops the oldest.
inline constexpr std::size_t kMaxHandshaking = 64;
// File descriptors kept free for the helper's files (device file, key, logs): a connection that
// would leave fewer is closed at once.
inline constexpr int kDescriptorReserve = 32;

struct ListenerOptions {
  ConnectionLimits limits;
  // The pause after a failed accept, so that a persistent failure (no file descriptors left)
  // does not turn into a busy loop.
  std::chrono::milliseconds accept_pause{100};
  // Told the bound port once the listener listens (the port of the context may be 0 in tests).
  std::function<void(std::uint16_t)> on_listening;
  // Told each time the port is found held by another program (another user's helper on the same
  // computer): the listener tries it again every `port_retry` and listens once it is free.
  std::function<void()> on_port_taken{};
  std::chrono::milliseconds port_retry{std::chrono::seconds(3)};
};

// Places connections on the run-time workers: each new one on the worker that carries the fewest
// live connections. A phone that comes and goes again and again then lands on a worker beside
// fewer steady phones, and the work of its return (a hello's key agreement) delays fewer of their
// replies than if it landed on every worker in turn. A tie goes to the worker that took the last
// connection: the newest are the likeliest to be ending (a phone that comes straight back may
// arrive before its last connection has quite ended), and the steady ones are elsewhere. Shared
// by the listener and its connections; safe from any thread.
class ConnectionSpread : public std::enable_shared_from_this<ConnectionSpread> {
 public:
  // A new connection's place: a new strand on its worker, where it is counted as long as `live`
  // (or a copy of it) is held.
  struct Place {
    boost::asio::any_io_executor strand;
    std::shared_ptr<void> live;
  };

  // Over the workers of the run time that `near` belongs to (make it with std::make_shared).
  explicit ConnectionSpread(const boost::asio::any_io_executor& near);

  Place place();

 private:
  void leave(std::size_t worker);

  const std::vector<boost::asio::any_io_executor> workers_;
  std::mutex mutex_;
  std::vector<std::size_t> live_;  // per worker
  std::size_t last_ = 0;           // the worker that took the last connection
};

// Moves an accepted socket onto `strand` (the connection's place is chosen once it has arrived);
// false, with the socket closed, if it cannot be moved.
bool move_to_strand(boost::asio::ip::tcp::socket& socket,
                    const boost::asio::any_io_executor& strand);

// What runs the session of one connection; the helper always uses `run_session`.
using SessionRunner = std::function<rt::Task<void>(SessionLink)>;

// The listener task: binds 0.0.0.0 at the context's port and serves every local peer while Wi-Fi
// is on. When it cannot bind it says so in the line "cannot listen on port {}: {}" and tries
// again every `port_retry`; once it listens after that, the line "listening on port {} now that it
// is free" says so. It never returns.
rt::Task<void> run_listener(std::shared_ptr<const SessionContext> ctx,
                            ListenerOptions options = {});

class HandshakeQueue;
struct HandshakePlace;

// Serves one accepted connection: handshake, then the session with its reader and writer.
// Returns when the session and the writer have ended and the connection is closed. The socket's
// executor must be a strand and this task must run on it. With a `handshake` place the
// connection is counted in its queue until its handshake ends, and may be dropped by it.
rt::Task<void> serve_connection(boost::asio::ip::tcp::socket stream,
                                std::shared_ptr<const SessionContext> ctx,
                                SessionRunner run = run_session, ConnectionLimits limits = {},
                                std::shared_ptr<HandshakePlace> handshake = nullptr);

// The peer rule of the listener: true for private (10/8, 172.16/12, 192.168/16), loopback
// (127/8) and link-local (169.254/16) IPv4 addresses, the only peers that may connect.
bool is_local_address(const boost::asio::ip::address_v4& address);

}  // namespace tavrinel
