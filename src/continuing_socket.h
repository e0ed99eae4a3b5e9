#pragma once

// The TCP socket under a connection's WebSocket, whose reads and writes that end at once complete
// on the thread that started them, at its next turn.
//
// An operation that ends at once (a write the socket takes whole, a read that finds its bytes
// already there) is queued like any other completion. Asio queues it for any worker, and wakes
// another worker to take it, unless its handler says that it continues the step that started
// the operation. Beast's WebSocket operations do not say so, so every reply written and every
// frame found waiting would wake a second worker, and move the rest of the step to it. Here,
// every operation is marked as such a continuation: it runs next on the same thread, and the
// other workers sleep on.

#include <boost/asio/associator.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/websocket/teardown.hpp>
#include <boost/system/error_code.hpp>

#include <cstddef>
#include <type_traits>
#include <utility>

namespace tavrinel {

template <class Handler>
struct ContinuingHandler {
  Handler handler;

  template <class... Args>
  void operator()(Args&&... args) {
    std::move(handler)(std::forward<Args>(args)...);
  }

  friend bool asio_handler_is_continuation(ContinuingHandler*) { return true; }
};

class ContinuingSocket {
 public:
  using executor_type = boost::asio::ip::tcp::socket::executor_type;
  using next_layer_type = boost::asio::ip::tcp::socket;

  explicit ContinuingSocket(boost::asio::ip::tcp::socket socket) : socket_(std::move(socket)) {}

  executor_type get_executor() noexcept { return socket_.get_executor(); }
  boost::asio::ip::tcp::socket& next_layer() noexcept { return socket_; }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const Buffers& to) {
          socket_.async_read_some(
              to, ContinuingHandler<std::decay_t<decltype(handler)>>{std::move(handler)});
        },
        token, buffers);
  }

  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const Buffers& from) {
          socket_.async_write_some(
              from, ContinuingHandler<std::decay_t<decltype(handler)>>{std::move(handler)});
        },
        token, buffers);
  }

 private:
  boost::asio::ip::tcp::socket socket_;
};

// The executor of a WebSocket read's completion. Beast posts the completion of a read that finds
// its frame already buffered, so every such frame costs a turn of the scheduler (and with it a
// look at the kernel for new events); a reader in a run of texts would then take one text per
// turn. Here such a completion runs at once, on this thread, when the strand is already running
// here, up to a few nested at a time; beyond that, and anywhere else, it is posted to the strand
// as usual. Everything else goes to the strand unchanged.
class InlineReadExecutor {
 public:
  using Strand = boost::asio::strand<boost::asio::io_context::executor_type>;

  explicit InlineReadExecutor(Strand strand) : strand_(std::move(strand)) {}

  boost::asio::execution_context& context() const noexcept { return strand_.context(); }
  void on_work_started() const noexcept { strand_.on_work_started(); }
  void on_work_finished() const noexcept { strand_.on_work_finished(); }

  template <class Function, class Allocator>
  void dispatch(Function&& f, const Allocator& a) const {
    strand_.dispatch(std::forward<Function>(f), a);
  }
  template <class Function, class Allocator>
  void post(Function&& f, const Allocator& a) const {
    if (depth() < kMaxNested && strand_.running_in_this_thread()) {
      ++depth();
      const Nested nested;
      std::decay_t<Function> run(std::forward<Function>(f));
      std::move(run)();
      return;
    }
    strand_.post(std::forward<Function>(f), a);
  }
  template <class Function, class Allocator>
  void defer(Function&& f, const Allocator& a) const {
    strand_.defer(std::forward<Function>(f), a);
  }

  friend bool operator==(const InlineReadExecutor& a, const InlineReadExecutor& b) noexcept {
    return a.strand_ == b.strand_;
  }
  friend bool operator!=(const InlineReadExecutor& a, const InlineReadExecutor& b) noexcept {
    return !(a == b);
  }

 private:
  static constexpr int kMaxNested = 16;
  static int& depth() {
    thread_local int nested = 0;
    return nested;
  }
  struct Nested {
    ~Nested() { --depth(); }
  };

  Strand strand_;
};

// The WebSocket's closing handshake ends by shutting the TCP socket down.
inline void teardown(boost::beast::role_type role, ContinuingSocket& socket,
                     boost::system::error_code& error) {
  boost::beast::websocket::teardown(role, socket.next_layer(), error);
}

template <class Handler>
void async_teardown(boost::beast::role_type role, ContinuingSocket& socket, Handler&& handler) {
  boost::beast::websocket::async_teardown(role, socket.next_layer(),
                                          std::forward<Handler>(handler));
}

}  // namespace tavrinel

// The handler runs where, and with what, the handler it wraps would.
template <template <typename, typename> class Associator, typename Handler,
          typename DefaultCandidate>
struct boost::asio::associator<Associator, tavrinel::ContinuingHandler<Handler>,
                               DefaultCandidate> : Associator<Handler, DefaultCandidate> {
  static typename Associator<Handler, DefaultCandidate>::type get(
      const tavrinel::ContinuingHandler<Handler>& h) noexcept {
    return Associator<Handler, DefaultCandidate>::get(h.handler);
  }
  static auto get(const tavrinel::ContinuingHandler<Handler>& h,
                  const DefaultCandidate& c) noexcept {
    return Associator<Handler, DefaultCandidate>::get(h.handler, c);
  }
};
