/*
 * Runs a script by starting a program with it and collecting what the program prints, and chooses
 * between that and the desktop's own answers. ToolScriptRunner::run() makes two pipes, starts the
 * child, drains both until they end or the limit passes, then reaps the child and judges its
 * status. It keeps its state in local variables, so runs on several threads share only the tool's
 * name and the limit.
 */
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/process/child.h"
#include "platform/process/descriptor.h"
#include "platform/script_runner/script_runner.h"

namespace tavrinel::platform {
namespace {

constexpr const char* kSystemScriptTool = "osascript";

bool make_pipe(Descriptor& read_end, Descriptor& write_end) {
  int fds[2];
  // Close-on-exec from the start, so a child started by another thread at that moment does not
  // keep a write end open and hold off the end of the stream.
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    return false;
  }
  read_end.reset(fds[0]);
  write_end.reset(fds[1]);
  return true;
}

// Waits for the child and gives its wait status, retrying when interrupted.
int reap(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

class ToolScriptRunner final : public ScriptRunner {
 public:
  ToolScriptRunner(std::string tool, std::chrono::milliseconds limit)
      : tool_(std::move(tool)), limit_(limit) {}

  std::optional<std::string> run(std::string_view script) override {
    Descriptor out_read;
    Descriptor out_write;
    Descriptor err_read;
    Descriptor err_write;
    if (!make_pipe(out_read, out_write) || !make_pipe(err_read, err_write)) {
      return std::nullopt;
    }
    const auto started = start_child(
        {tool_, "-e", std::string(script)},
        ChildStreams{.output = out_write.get(), .error = err_write.get(), .empty_input = true});
    // The parent's write ends must go, or the reads below would never see the end of either
    // stream.
    out_write.reset();
    err_write.reset();
    if (!started) {
      return std::nullopt;
    }
    const pid_t pid = *started;

    // Both streams are drained together, so a child that fills one never blocks on it.
    std::string output;
    const auto deadline = std::chrono::steady_clock::now() + limit_;
    std::array<pollfd, 2> streams{pollfd{out_read.get(), POLLIN, 0},
                                  pollfd{err_read.get(), POLLIN, 0}};
    bool timed_out = false;
    while (streams[0].fd >= 0 || streams[1].fd >= 0) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        timed_out = true;
        break;
      }
      const int ready = ::poll(streams.data(), streams.size(), static_cast<int>(left.count()));
      if (ready < 0 && errno != EINTR) {
        // A failed poll is treated like a timeout, so the child is killed rather than waited for.
        timed_out = true;
        break;
      }
      for (std::size_t i = 0; i < streams.size(); ++i) {
        if (streams[i].fd < 0 || streams[i].revents == 0) {
          continue;
        }
        char buffer[4096];
        // Takes at most 4096 bytes a pass; if more is waiting, the next poll returns at once.
        // Error text is read too, but not kept.
        const ssize_t got = ::read(streams[i].fd, buffer, sizeof buffer);
        if (got > 0) {
          if (i == 0) {
            output.append(buffer, static_cast<std::size_t>(got));
          }
        } else if (got == 0 || errno != EINTR) {
          // poll skips a negative descriptor, and the loop ends once both are -1.
          streams[i].fd = -1;
        }
      }
    }
    if (timed_out) {
      ::kill(pid, SIGKILL);
    }
    const int status = reap(pid);
    // Output read before a timeout or a failing exit is dropped, so a caller never gets part of an
    // answer.
    if (timed_out || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      return std::nullopt;
    }
    return output;
  }

 private:
  std::string tool_;
  std::chrono::milliseconds limit_;
};

// Whether the search path has an executable of this name.
bool on_search_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string_view rest = path != nullptr ? path : "";
  while (!rest.empty()) {
    const std::size_t colon = rest.find(':');
    const std::string dir(rest.substr(0, colon));
    // Empty entries are skipped, not taken as the current folder: "/usr/bin::/bin" tries only
    // /usr/bin and /bin.
    if (!dir.empty() && ::access((dir + "/" + name).c_str(), X_OK) == 0) {
      return true;
    }
    if (colon == std::string_view::npos) {
      break;
    }
    rest.remove_prefix(colon + 1);
  }
  return false;
}

}  // namespace

std::unique_ptr<ScriptRunner> make_tool_script_runner(std::string tool,
                                                      std::chrono::milliseconds limit) {
  return std::make_unique<ToolScriptRunner>(std::move(tool), limit);
}

std::unique_ptr<ScriptRunner> make_script_runner() {
  if (on_search_path(kSystemScriptTool)) {
    return make_tool_script_runner(kSystemScriptTool);
  }
  return make_desktop_script_runner();
}

}  // namespace tavrinel::platform
