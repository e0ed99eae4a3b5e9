#pragma once

// A private desktop for whole-program tests: an X server (Xvfb, -noreset, on a display number it
// picks itself) and a session bus of its own, whose sockets live in the file system so programs
// inside the test's network namespaces reach them too.

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "src/result.h"
#include "testing/test_dirs.h"
#include "tests/e2e/child_process.h"
#include "tests/e2e/temp_home.h"

namespace tavrinel::test {

inline std::string helper_program() {
  return (test::binary_dir() / "tavrinel-helper").string();
}
inline std::string desktop_services_script() {
  return (test::source_dir() / "tests/e2e/desktop_services.py").string();
}
inline const std::string kSystemPython = "/usr/bin/python3";

// How long a window's web page may take to load, draw and fit the window on a loaded machine,
// where its web processes start in their sandbox first: a guard against a hanging test, not a
// measure of speed. A sanitizer build's page beside a parallel build on two cores has taken over
// 60 s.
inline constexpr std::chrono::seconds kPagePatience{120};

class DesktopSession {
 public:
  struct Started {};
  explicit DesktopSession(Started) {}

  // Skipped (nothing) when Xvfb or dbus-daemon cannot start here.
  static Result<std::unique_ptr<DesktopSession>> start(const TempHome& home);

  const std::string& display() const { return display_; }
  const std::string& bus_address() const { return bus_address_; }

  // The home's environment plus DISPLAY, the session bus, a private runtime folder and, only
  // where WebKit's sandbox cannot start on this machine, the switch that turns it off.
  std::vector<std::string> environment() const;

  // The X server and the bus daemon, for the waits on what they bring.
  Programs programs() const { return {xvfb_.get(), bus_.get()}; }

  // Runs a program against this desktop and returns its standard output (first line) and status.
  Result<std::string> run(const std::vector<std::string>& argv) const;

  // Whether WebKit's bubblewrap sandbox can start here (user namespaces or CAP_SYS_ADMIN).
  static bool web_sandbox_works();

 private:
  std::vector<std::string> home_environment_;
  std::string runtime_dir_;
  std::string display_;
  std::string bus_address_;
  std::unique_ptr<ChildProcess> xvfb_;
  std::unique_ptr<ChildProcess> bus_;
};

}  // namespace tavrinel::test
