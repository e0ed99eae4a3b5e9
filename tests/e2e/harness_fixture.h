#pragma once

// The phone-link harness and the command-line test phone as a test runs them: programs of their
// own, spoken to through their standard streams, with a temporary home folder.

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "testing/test_dirs.h"
#include "tests/e2e/child_process.h"
#include "tests/e2e/temp_home.h"

namespace tavrinel::test {

// The programs and the WebSocket probe that the tests start.
inline std::string harness_program() {
  return (binary_dir() / "phone-link-harness").string();
}
inline std::string test_phone_program() {
  return (binary_dir() / "test-phone").string();
}
inline std::string probe_script() {
  return (source_dir() / "tests/e2e/ws_probe.py").string();
}

// One running harness.
class Harness {
 public:
  // Starts `command_line` (the harness with its arguments, possibly inside a namespace).
  Harness(const std::vector<std::string>& command_line, const TempHome& home);

  // Waits for "ready"; its port and code.
  bool wait_ready();
  std::uint16_t port() const { return port_; }
  const std::string& code() const { return code_; }

  // Sends one command object.
  void command(const nlohmann::json& command);
  // The next event with this name; the events before it are passed over.
  std::optional<nlohmann::json> next_event(const std::string& name);
  // Sends {"cmd":"code"} and waits for its answer: every command sent before has been done.
  bool settle();

  ChildProcess& process() { return *process_; }

 private:
  std::unique_ptr<ChildProcess> process_;
  std::uint16_t port_ = 0;
  std::string code_;
};

// Parses each line as JSON; lines that are not JSON come out as strings.
nlohmann::json parse_line(const std::string& line);

// The next event (a JSON line {"event": name, ...}) of `from`'s standard output named one of
// `names`; the lines before it are passed over. A failure when `from` or one of `programs` ends
// first, or at the limit.
Result<nlohmann::json> next_event(ChildProcess& from, std::initializer_list<std::string_view> names,
                                  const Programs& programs = {},
                                  std::chrono::milliseconds limit = ChildProcess::patience);

}  // namespace tavrinel::test
