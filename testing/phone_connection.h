#pragma once

// A phone's WebSocket connection to the helper, for the test phone, the end-to-end tests and the
// benchmarks. The connection runs on a thread of its own; `send` and `receive` may be called from
// any thread, each text is one WebSocket text message.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "src/result.h"

namespace tavrinel::test {

class PhoneConnection {
 public:
  // Connects and performs the WebSocket handshake.
  static Result<std::unique_ptr<PhoneConnection>> connect(const std::string& host,
                                                          std::uint16_t port);

  ~PhoneConnection();
  PhoneConnection(const PhoneConnection&) = delete;
  PhoneConnection& operator=(const PhoneConnection&) = delete;

  // Sends one text message and waits until it is written to the socket.
  Result<void> send(std::string_view text);

  // The next text message from the helper; an error once the connection has ended (the error
  // says how) or when nothing came within `limit`.
  Result<std::string> receive(std::chrono::milliseconds limit = std::chrono::seconds(20));

  // Sends a close frame and waits for the helper's; what is still unread is dropped.
  void close();

  struct State;  // the connection's inner workings, on its own thread

  explicit PhoneConnection(std::unique_ptr<State> state);

 private:
  std::unique_ptr<State> state_;
};

}  // namespace tavrinel::test
