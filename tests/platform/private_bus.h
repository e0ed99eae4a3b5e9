#pragma once

// A private D-Bus session bus for one test process: a dbus-daemon of its own, with no service
// files (nothing is started on demand), whose address becomes DBUS_SESSION_BUS_ADDRESS.

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace tavrinel::testing {

class PrivateBus {
 public:
  explicit PrivateBus(const std::filesystem::path& folder);
  ~PrivateBus();
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;

  bool ok() const { return !address_.empty(); }
  const std::string& address() const { return address_; }

 private:
  pid_t pid_ = -1;
  std::string address_;
};

// Starts a program with an argument vector; -1 when it cannot start.
pid_t spawn_program(std::vector<std::string> args);
// Ends a child started by spawn_program and reaps it.
void stop_program(pid_t pid);

}  // namespace tavrinel::testing
