#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "src/result.h"

namespace tavrinel::test {

// A program started by a test with pipes on its standard input, output and error. Both output
// streams are read line by line by threads of their own, so a child that writes much to one of
// them never blocks on the other. Dropping the handle kills a child that still runs and reaps it.
class ChildProcess {
 public:
  // How long a read waits before the test gives up on a child that says nothing: a guard
  // against a hanging test, not a measure of speed. A program's start on a machine loaded by a
  // whole suite at once has taken over 20 s, and a sanitizer build's web view beside a parallel
  // build on two cores over 60 s.
  static constexpr std::chrono::seconds patience{120};

  // Starts argv[0] (looked up on PATH) with the given arguments; `env` entries "NAME=value"
  // are added to (or replace those of) the test's own environment.
  static Result<std::unique_ptr<ChildProcess>> start(const std::vector<std::string>& argv,
                                                     const std::vector<std::string>& env = {});

  struct Started {};  // only `start` makes one
  explicit ChildProcess(Started) {}
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  pid_t pid() const { return pid_; }

  // Writes one line (a line break is added) to the child's standard input.
  bool write_line(std::string_view line);
  void close_stdin();

  // The next line of standard output, or nothing when the output ended or patience ran out.
  std::optional<std::string> read_line(std::chrono::milliseconds limit = patience);

  // The first line of standard error, among those not yet taken, that satisfies `match`; lines
  // before it are passed over. Nothing when the stream ended or patience ran out.
  std::optional<std::string> read_error_line(const std::function<bool(std::string_view)>& match,
                                             std::chrono::milliseconds limit = patience);

  // Every line of standard error, taken or not, once the stream has ended: waits for the child
  // to end (as `wait` does) and for the last line to be read. Lines a running child has written
  // may still be on their way to the reader, so a line that must be there is waited for with
  // `read_error_line`, and one that must be absent is looked for here. A child still running
  // after patience is the calling test's fault (it should have been told to end, or be killed
  // when a test gives up on it): the test program stops there, saying so.
  std::vector<std::string> error_lines();

  // Waits for the child to end; its exit status, or 128 + the signal that ended it. Nothing when
  // patience ran out (the child is then still running). Once it gives a status, both output
  // streams have ended.
  std::optional<int> wait(std::chrono::milliseconds limit = patience);

  // Waits until the child catches `number`: its own handler for that signal is in place, as the
  // kernel reports it. Before that moment (the dynamic loader mapping the program's libraries, a
  // wrapper that has not exec'd it yet) the signal gets its default action, as for any program,
  // so a test of what the program does with a signal sends it only after this. False when the
  // child ended first or patience ran out.
  bool wait_catching(int number, std::chrono::milliseconds limit = patience);

  // Sends a signal to the child.
  void signal(int number);

  // For the harness's own test: run by the reader of a child's standard error before it stores
  // the lines it has just read, with the child's process id. A test slows the reader with it as
  // a loaded machine does. Each child keeps the one in place when it was started.
  static inline std::function<void(pid_t)> before_storing_error_lines;

 private:
  struct Stream {
    std::deque<std::string> lines;
    std::vector<std::string> all;
    bool ended = false;
  };

  void read_stream(int fd, Stream& stream, const std::function<void(pid_t)>& delay);
  void reap_and_join();

  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  std::optional<int> status_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  Stream out_;
  Stream err_;
  std::thread out_reader_;
  std::thread err_reader_;
};

// Runs a program to its end and gives its exit status and standard error; for set-up commands.
struct CommandOutcome {
  int status = -1;
  std::string error_text;
};
CommandOutcome run_command(const std::vector<std::string>& argv);

}  // namespace tavrinel::test
