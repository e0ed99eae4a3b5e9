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
// them never blocks on the other. Each stream ends when the child ends, with every line the child
// wrote: a program it started that still holds the pipe keeps no read waiting. Dropping the handle
// kills a child that still runs and reaps it.
//
// When a test fails, the standard error of every child it started (but those of `run_command`,
// whose errors come back in its outcome) is printed after it, each block headed with the child's
// name, process id and how it ended: a program that crashed shows its own report there.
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

  // The name that failures use for this child: the program's file name (the script's for an
  // interpreter, the program's for one run inside a network namespace) unless a test names it.
  const std::string& name() const { return name_; }
  void set_name(std::string name) { name_ = std::move(name); }

  // Writes one line (a line break is added) to the child's standard input.
  bool write_line(std::string_view line);
  void close_stdin();

  // The next line of standard output, or nothing when the child ended or patience ran out.
  std::optional<std::string> read_line(std::chrono::milliseconds limit = patience);

  // The first line of standard error, among those not yet taken, that satisfies `match`; lines
  // before it are passed over. Nothing when the child ended or patience ran out.
  std::optional<std::string> read_error_line(const std::function<bool(std::string_view)>& match,
                                             std::chrono::milliseconds limit = patience);

  // Every line of standard error, taken or not, once the stream has ended: waits for the child
  // to end (as `wait` does). Lines a running child has written may still be on their way to the
  // reader, so a line that must be there is waited for with `read_error_line`, and one that must
  // be absent is looked for here. A child still running after patience is the calling test's
  // fault (it should have been told to end, or be killed when a test gives up on it): the test
  // program stops there, saying so.
  std::vector<std::string> error_lines();

  // Waits for the child to end; its exit status, or 128 + the signal that ended it. Nothing when
  // patience ran out (the child is then still running). Once it gives a status, both output
  // streams have ended.
  std::optional<int> wait(std::chrono::milliseconds limit = patience);

  // Whether the child has ended; it is reaped then, and both its streams have ended.
  bool ended() { return wait(std::chrono::milliseconds(0)).has_value(); }

  // The child's name and process id, how it ended (its exit status or the signal that ended it)
  // or that it still runs, and every line of standard error it has written so far.
  std::string report() const;

  // Waits until the child catches `number`: its own handler for that signal is in place, as the
  // kernel reports it. Before that moment (the dynamic loader mapping the program's libraries, a
  // wrapper that has not exec'd it yet) the signal gets its default action, as for any program,
  // so a test of what the program does with a signal sends it only after this. False when the
  // child ended first or patience ran out.
  bool wait_catching(int number, std::chrono::milliseconds limit = patience);

  // Sends a signal to the child.
  void signal(int number);

  // Leaves this child out of the report printed after a failed test: for a short command whose
  // caller gives its errors back itself.
  void leave_out_of_failure_report() { reported_ = false; }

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
  int pidfd_ = -1;
  int stdin_fd_ = -1;
  std::string name_;
  bool reported_ = true;
  bool killed_at_end_ = false;
  std::optional<int> status_;
  std::optional<int> raw_status_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  Stream out_;
  Stream err_;
  std::thread out_reader_;
  std::thread err_reader_;
};

// The programs a wait depends on: each should stay running until what is waited for comes.
using Programs = std::vector<ChildProcess*>;

// What a wait does between two looks, for at most the time given: by default it sleeps until a
// child writes a line or ends; a test whose own main loop must run meanwhile runs it.
using Idle = std::function<void(std::chrono::milliseconds)>;

// Waits until `ready` gives a value, asking again whenever a child writes a line or ends and at
// least every 50 ms. It fails as soon as one of `programs` has ended without it, saying what was
// waited for and giving that program's `report`, or when `limit` passed. Every wait of a test for
// what a program it started should bring goes through here or through `wait_until`.
Result<std::string> wait_for(std::string_view what, const Programs& programs,
                             const std::function<std::optional<std::string>()>& ready,
                             std::chrono::milliseconds limit = ChildProcess::patience,
                             const Idle& idle = {});

// As `wait_for`, until `done` holds.
Result<void> wait_until(std::string_view what, const Programs& programs,
                        const std::function<bool()>& done,
                        std::chrono::milliseconds limit = ChildProcess::patience,
                        const Idle& idle = {});

// The next line of `from`'s standard output, while `from` and every one of `programs` run.
Result<std::string> next_line(ChildProcess& from, const Programs& programs = {},
                              std::chrono::milliseconds limit = ChildProcess::patience);

// Runs a program to its end and gives its exit status and standard error; for set-up commands.
struct CommandOutcome {
  int status = -1;
  std::string error_text;
};
CommandOutcome run_command(const std::vector<std::string>& argv);

}  // namespace tavrinel::test
