/*
 * Runs a WebSocket client whose socket work, once connected, happens on one background thread,
 * while callers block for the outcome. A chain of reads fills an inbox and records how the
 * connection ended; receive takes texts from that inbox. Writes and the close are posted to the
 * thread and waited for, one at a time. Connecting is done synchronously on the caller's thread,
 * before the background thread starts.
 */
#include "testing/phone_connection.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include <future>
#include <thread>
#include <utility>

namespace tavrinel::test {

namespace asio = boost::asio;
namespace websocket = boost::beast::websocket;
using asio::ip::tcp;

struct PhoneConnection::State {
  asio::io_context io;
  // Keeps the thread running after the connection ended, so calls never wait on a stopped loop.
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  websocket::stream<tcp::socket> ws{io};
  boost::beast::flat_buffer buffer;
  std::thread thread;
  std::mutex send_mutex;  // one write at a time

  // Guards the inbox and the end reason, which the connection's thread writes and callers read.
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<std::string> inbox;
  std::optional<std::string> ended;  // how the connection ended

  // Keeps one read outstanding: each completed read starts the next, and an error ends the chain,
  // so the end reason is set once.
  void read_next() {
    ws.async_read(buffer, [this](boost::system::error_code error, std::size_t) {
      std::lock_guard lock(mutex);
      if (error) {
        ended = error == websocket::error::closed || error == asio::error::operation_aborted
                    ? "the link was closed"
                    : "connection lost: " + error.message();
        changed.notify_all();
        return;
      }
      if (ws.got_text()) {
        inbox.push_back(boost::beast::buffers_to_string(buffer.data()));
        changed.notify_all();
      }
      // The buffer must be emptied before the next read, which would otherwise append to this
      // message. Messages that are not text are dropped here.
      buffer.consume(buffer.size());
      read_next();
    });
  }

  // Runs `operation` on the connection's thread and waits for its outcome.
  boost::system::error_code on_thread(
      std::function<void(std::function<void(boost::system::error_code)>)> operation) {
    // The promise turns the asynchronous completion into a blocking call. Calling this from the
    // connection's own thread would deadlock, as that thread must run the posted work.
    std::promise<boost::system::error_code> done;
    auto outcome = done.get_future();
    asio::post(io,
               [&] { operation([&](boost::system::error_code error) { done.set_value(error); }); });
    return outcome.get();
  }
};

PhoneConnection::PhoneConnection(std::unique_ptr<State> state) : state_(std::move(state)) {}

Result<std::unique_ptr<PhoneConnection>> PhoneConnection::connect(const std::string& host,
                                                                  std::uint16_t port) {
  auto state = std::make_unique<State>();
  boost::system::error_code error;
  tcp::resolver resolver(state->io);
  const auto endpoints = resolver.resolve(host, std::to_string(port), error);
  if (!error) {
    asio::connect(state->ws.next_layer(), endpoints, error);
  }
  if (!error) {
    state->ws.next_layer().set_option(tcp::no_delay(true), error);
  }
  if (!error) {
    state->ws.handshake(host + ":" + std::to_string(port), "/", error);
  }
  if (error) {
    return make_error("cannot connect to " + host + ":" + std::to_string(port) + ": " +
                      error.message());
  }
  // The suggested client settings also limit the closing handshake, so close() does not wait
  // forever for a silent peer.
  state->ws.set_option(websocket::stream_base::timeout::suggested(boost::beast::role_type::client));
  state->ws.text(true);
  // Without automatic fragmenting, each text goes out as a single frame.
  state->ws.auto_fragment(false);
  // The state lives on the heap, so this pointer and the one in the read handlers stay valid when
  // the unique_ptr is moved. The first read is queued before the thread starts, so no two threads
  // touch the stream.
  State* raw = state.get();
  raw->read_next();
  raw->thread = std::thread([raw] { raw->io.run(); });
  return std::make_unique<PhoneConnection>(std::move(state));
}

PhoneConnection::~PhoneConnection() {
  // The order matters: close() needs the thread still running, stop() then makes run() return
  // despite the work guard, and the join must finish before the state is destroyed.
  close();
  state_->io.stop();
  if (state_->thread.joinable()) {
    state_->thread.join();
  }
}

Result<void> PhoneConnection::send(std::string_view text) {
  // Held until the write completes, so another send or a close waits its turn. The inbox mutex is
  // held only for the check below, which lets reads go on during the write.
  std::lock_guard one_at_a_time(state_->send_mutex);
  {
    std::lock_guard lock(state_->mutex);
    if (state_->ended) {
      return make_error(*state_->ended);
    }
  }
  const auto error = state_->on_thread([&](auto finish) {
    // The buffer only points at the caller's text, which stays valid because on_thread blocks
    // until the write has finished.
    state_->ws.async_write(asio::buffer(text.data(), text.size()),
                           [finish](boost::system::error_code e, std::size_t) { finish(e); });
  });
  if (error) {
    return make_error("send failed: " + error.message());
  }
  return {};
}

Result<std::string> PhoneConnection::receive(std::chrono::milliseconds limit) {
  std::unique_lock lock(state_->mutex);
  state_->changed.wait_for(lock, limit,
                           [&] { return !state_->inbox.empty() || state_->ended.has_value(); });
  // The inbox comes before the end reason, so texts that arrived before the end are still
  // delivered: after two texts and a close, two calls return them and the third returns the error.
  if (!state_->inbox.empty()) {
    std::string text = std::move(state_->inbox.front());
    state_->inbox.pop_front();
    return text;
  }
  if (state_->ended) {
    return make_error(*state_->ended);
  }
  return make_error("nothing came from the helper");
}

void PhoneConnection::close() {
  // Waits for a send in progress, then does nothing if the connection has already ended. The
  // outcome of the closing handshake is ignored.
  std::lock_guard one_at_a_time(state_->send_mutex);
  {
    std::lock_guard lock(state_->mutex);
    if (state_->ended) {
      return;
    }
  }
  (void)state_->on_thread([&](auto finish) {
    state_->ws.async_close(websocket::close_code::normal,
                           [finish](boost::system::error_code e) { finish(e); });
  });
}

}  // namespace tavrinel::test
