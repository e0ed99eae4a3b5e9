#pragma once

// What the popover's desktop tests start for themselves: a private X server (Xvfb, -noreset, a
// display number of its own), a private session bus, child processes whose output is read line
// by line, and a GLib main loop pumped for a while.

#include <fcntl.h>
#include <glib.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

extern char** environ;

namespace tavrinel::popover::testing {

// How long a test waits for what the panel, the X server or a peer must do: a guard against a
// hanging test, not a measure of speed. A sanitizer build beside a parallel build on two cores
// has taken over 10 s for one click.
inline constexpr std::chrono::seconds kPatience{60};

// A child process; its standard output is read line by line, its standard error goes to ours.
class Child {
 public:
  // `quiet` sends the child's standard error to /dev/null. The child is ended with SIGTERM when
  // the test process dies, so a crashed test leaves no server behind holding ctest's pipes.
  static std::unique_ptr<Child> start(const std::vector<std::string>& args, bool quiet = false) {
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) {
      return nullptr;
    }
    std::vector<std::string> copy = args;
    std::vector<char*> argv;
    for (std::string& arg : copy) {
      argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid < 0) {
      close(out[0]);
      close(out[1]);
      return nullptr;
    }
    if (pid == 0) {
      prctl(PR_SET_PDEATHSIG, SIGTERM);
      if (getppid() != parent) {
        _exit(127);
      }
      dup2(out[1], STDOUT_FILENO);
      if (quiet) {
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, STDERR_FILENO);
      }
      execvp(argv[0], argv.data());
      _exit(127);
    }
    close(out[1]);
    return std::unique_ptr<Child>(new Child(pid, out[0]));
  }

  ~Child() {
    stop();
    close(out_);
  }

  // The next line of output, waiting at most `limit`; none at the limit or the end.
  std::optional<std::string> line(std::chrono::milliseconds limit = kPatience) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (true) {
      const auto newline = buffer_.find('\n');
      if (newline != std::string::npos) {
        std::string result = buffer_.substr(0, newline);
        buffer_.erase(0, newline + 1);
        return result;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      pollfd wait{out_, POLLIN, 0};
      if (poll(&wait, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0))) != 1) {
        return std::nullopt;
      }
      char chunk[512];
      const ssize_t got = read(out_, chunk, sizeof chunk);
      if (got <= 0) {
        return std::nullopt;
      }
      buffer_.append(chunk, static_cast<std::size_t>(got));
    }
  }

  void stop() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
      pid_ = 0;
    }
  }

 private:
  Child(pid_t pid, int out) : pid_(pid), out_(out) {}
  pid_t pid_;
  int out_;
  std::string buffer_;
};

// Xvfb picks a free display with -displayfd and writes its number once it is ready.
inline std::unique_ptr<Child> start_xvfb(std::string& display, const std::string& screen) {
  auto server = Child::start(
      {"Xvfb", "-displayfd", "1", "-noreset", "-nolisten", "tcp", "-screen", "0", screen});
  if (!server) {
    return nullptr;
  }
  auto number = server->line();
  if (!number || number->empty()) {
    return nullptr;
  }
  display = ":" + *number;
  return server;
}

// A private session bus; its address is the first line it prints.
inline std::unique_ptr<Child> start_session_bus(std::string& address) {
  auto bus = Child::start({"dbus-daemon", "--session", "--nofork", "--print-address=1"}, true);
  if (!bus) {
    return nullptr;
  }
  auto line = bus->line();
  if (!line || line->empty()) {
    return nullptr;
  }
  address = *line;
  return bus;
}

// Keeps a child running until this process ends, when its parent-death signal stops it. For the
// private session bus: GLib ends a process whose session bus goes away, so the bus must outlive
// every connection to it.
inline void leave_running(std::unique_ptr<Child> child) {
  static auto* kept = new std::vector<Child*>();
  kept->push_back(child.release());
}

// Runs the default main context for `span`, or until `done` holds.
inline bool pump_until(const std::function<bool()>& done,
                       std::chrono::milliseconds span = kPatience) {
  const auto until = std::chrono::steady_clock::now() + span;
  while (std::chrono::steady_clock::now() < until) {
    if (done && done()) {
      return true;
    }
    if (!g_main_context_iteration(nullptr, FALSE)) {
      g_usleep(2000);
    }
  }
  return done && done();
}

inline void pump_for(std::chrono::milliseconds span) {
  pump_until(nullptr, span);
}

// Runs a command (xdotool, import) with the test's environment; true when it exits with 0.
inline bool run(const std::vector<std::string>& args) {
  std::vector<std::string> copy = args;
  std::vector<char*> argv;
  for (std::string& arg : copy) {
    argv.push_back(arg.data());
  }
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
    return false;
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Any GLib or GTK critical ends the test with a crash, as G_DEBUG=fatal-criticals does (GLib reads
// that variable before main, so the tests set the same flag themselves).
inline void make_criticals_fatal() {
  g_log_set_always_fatal(static_cast<GLogLevelFlags>(G_LOG_FATAL_MASK | G_LOG_LEVEL_CRITICAL));
}

// A test that needs a service this machine cannot start is skipped, but fails under CI.
inline bool under_ci() {
  return std::getenv("CI") != nullptr;
}

}  // namespace tavrinel::popover::testing
