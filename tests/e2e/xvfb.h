#pragma once

// A private X server for tests and benchmarks: Xvfb with -noreset, listening on no TCP port, on a
// display number of its own.

#include <memory>
#include <string>

#include "tests/e2e/child_process.h"

namespace tavrinel::test {

class Xvfb {
 public:
  // Starts a server on a free display (`Xvfb -displayfd` picks it), or on `display` (":N") when
  // given, and waits until it is ready. Nullptr when it cannot start, or ends before it is ready.
  static std::unique_ptr<Xvfb> start(const std::string& display = "");

  ~Xvfb();
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;

  // Ends the server at once, as a crash would; its lock file stays behind.
  void crash();

  // ":N"
  const std::string& display() const { return display_; }

  // The server's process, for the waits that depend on it.
  ChildProcess& process() { return *server_; }

 private:
  explicit Xvfb(std::unique_ptr<ChildProcess> server) : server_(std::move(server)) {}
  void stop(int signal);

  std::unique_ptr<ChildProcess> server_;
  std::string display_;
};

}  // namespace tavrinel::test
