#pragma once

// A private X server for tests and benchmarks: Xvfb with -noreset, listening on no TCP port, on a
// display number of its own.

#include <sys/types.h>

#include <memory>
#include <string>

namespace tavrinel::test {

class Xvfb {
 public:
  // Starts a server on a free display (`Xvfb -displayfd` picks it), or on `display` (":N") when
  // given, and waits until it is ready. Nullptr when it cannot start.
  static std::unique_ptr<Xvfb> start(const std::string& display = "");

  ~Xvfb();
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;

  // Ends the server at once, as a crash would; its lock file stays behind.
  void crash();

  // ":N"
  const std::string& display() const { return display_; }

 private:
  explicit Xvfb(pid_t pid) : pid_(pid) {}
  void stop(int signal);

  pid_t pid_;
  std::string display_;
};

}  // namespace tavrinel::test
