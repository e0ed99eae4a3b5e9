/*
 * Runs the programs of an end-to-end test as child processes and lets the test wait for their
 * output or their end. Starting a child makes three pipes and two reader threads, which split the
 * output into lines stored under the child's mutex. Each stored line or ended stream also raises a
 * process-wide change count, which wakes the general waits. Reaping happens in the wait or the
 * destructor, and both join the readers, so a known exit status means the output is complete. A
 * registry of children feeds a test listener that prints their reports after a failed test. The
 * status and the input descriptor have no lock, so one thread should drive a given child.
 */
#include "tests/e2e/child_process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>

extern char** environ;

namespace tavrinel::test {
namespace {

// The test's environment with `extra` laid over it, as "NAME=value" entries.
std::vector<std::string> merged_environment(const std::vector<std::string>& extra) {
  // Keyed by name, so a later entry replaces an earlier one: HOME=/home/a from the test and
  // HOME=/tmp/t from `extra` leave only the second. The split is at the first '=', so a value may
  // contain more of them; an entry without one is dropped.
  std::map<std::string, std::string> entries;
  auto add = [&](std::string_view entry) {
    const auto equals = entry.find('=');
    if (equals != std::string_view::npos) {
      entries[std::string(entry.substr(0, equals))] = std::string(entry);
    }
  };
  for (char** e = environ; *e != nullptr; ++e) {
    add(*e);
  }
  for (const auto& entry : extra) {
    add(entry);
  }
  std::vector<std::string> result;
  for (auto& [name, entry] : entries) {
    result.push_back(std::move(entry));
  }
  return result;
}

// The pointers lead into the given strings, which must outlive the result and stay unchanged while
// it is used. The closing null marks the end of the list for the spawn call.
std::vector<char*> c_strings(std::vector<std::string>& strings) {
  std::vector<char*> pointers;
  for (auto& s : strings) {
    pointers.push_back(s.data());
  }
  pointers.push_back(nullptr);
  return pointers;
}

// Follows the shell's convention: a child killed by signal 9 gives 137. A program that exits with
// 137 by itself gives the same number, so reports use the raw status instead.
int decode_status(int raw) {
  if (WIFEXITED(raw)) {
    return WEXITSTATUS(raw);
  }
  if (WIFSIGNALED(raw)) {
    return 128 + WTERMSIG(raw);
  }
  return -1;
}

// How a child ended, from its raw wait status, in words.
std::string describe_end(int raw) {
  if (WIFSIGNALED(raw)) {
    const int number = WTERMSIG(raw);
    return "was killed by signal " + std::to_string(number) + " (" + ::strsignal(number) + ")";
  }
  return "ended with status " + std::to_string(WEXITSTATUS(raw));
}

// The name a failure gives a child: the program's file name; for a program run inside a network
// namespace, that program's; for an interpreter given a script, the script's.
std::string program_name(const std::vector<std::string>& argv) {
  std::size_t at = 0;
  // In "ip netns exec NAME PROGRAM" the program is word 4, hence the need for more than four
  // words.
  if (argv.size() > 4 && argv[0] == "ip" && argv[1] == "netns" && argv[2] == "exec") {
    at = 4;
  }
  std::string name = std::filesystem::path(argv[at]).filename().string();
  const bool interpreter = name.starts_with("python") || name == "sh" || name == "bash";
  // An option after the interpreter is not a script: "python3 /x/peer.py" is named "peer.py",
  // while "sh -c ..." stays "sh".
  if (interpreter && at + 1 < argv.size() && !argv[at + 1].starts_with("-")) {
    name = std::filesystem::path(argv[at + 1]).filename().string();
  }
  return name;
}

// Every change a wait may be waiting for: a line stored, a stream ended. `wait_for` sleeps until
// the next one instead of polling a child's streams.
struct Changes {
  std::mutex mutex;
  std::condition_variable changed;
  std::uint64_t count = 0;
};
Changes& changes() {
  static Changes instance;
  return instance;
}
// The count is raised under the lock, so a waiter that noted the old count either sees the new one
// before it sleeps or is woken by the notification.
void note_change() {
  Changes& all = changes();
  {
    std::lock_guard lock(all.mutex);
    ++all.count;
  }
  all.changed.notify_all();
}

// The children of the running test: those still running, and the reports of those that ended,
// printed after the test when it failed.
struct Registry {
  std::mutex mutex;
  // Plain pointers, not owned: a child adds itself when started and its destructor takes it out
  // before the memory goes.
  std::vector<const ChildProcess*> running;
  std::vector<std::string> ended;
};
Registry& registry() {
  static Registry instance;
  return instance;
}

class FailureReport : public ::testing::EmptyTestEventListener {
  void OnTestStart(const ::testing::TestInfo&) override {
    std::lock_guard lock(registry().mutex);
    registry().ended.clear();
  }
  void OnTestEnd(const ::testing::TestInfo& info) override {
    if (!info.result()->Failed()) {
      return;
    }
    // The registry's lock is held while report() takes a child's own mutex. The destructor uses
    // the same order, and the reader threads never take the registry's lock, so the two cannot
    // deadlock.
    std::lock_guard lock(registry().mutex);
    std::string text;
    for (const auto& report : registry().ended) {
      text += "--- " + report;
    }
    for (const ChildProcess* child : registry().running) {
      text += "--- " + child->report();
    }
    if (!text.empty()) {
      std::fprintf(stderr, "The programs this test started, as they ended:\n%s", text.c_str());
    }
  }
};

// Called at every start, but the static's initializer runs once, so a single listener is added.
// The test framework then owns it.
void report_failures_of_tests() {
  static const bool installed = [] {
    ::testing::UnitTest::GetInstance()->listeners().Append(new FailureReport);
    return true;
  }();
  (void)installed;
}

// Gives -1 when the kernel refuses. poll ignores a negative descriptor, so the readers then run to
// the end of the pipe, and `wait` falls back to short sleeps.
int open_pidfd(pid_t pid) {
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

// There is no destructor, so whoever opens a pipe closes its ends by hand; -1 marks an end that is
// not open.
struct Pipe {
  int read_end = -1;
  int write_end = -1;
  bool open() {
    std::array<int, 2> fds{};
    // Close-on-exec keeps these ends out of other children. Otherwise a sibling holding a copy of
    // the write end would keep this child from seeing the end of its input. The copies that dup2
    // makes as descriptors 0 to 2 do not carry the flag.
    if (::pipe2(fds.data(), O_CLOEXEC) != 0) {
      return false;
    }
    read_end = fds[0];
    write_end = fds[1];
    return true;
  }
  void close_both() {
    if (read_end >= 0)
      ::close(read_end);
    if (write_end >= 0)
      ::close(write_end);
    read_end = write_end = -1;
  }
};

}  // namespace

Result<std::unique_ptr<ChildProcess>> ChildProcess::start(const std::vector<std::string>& argv,
                                                          const std::vector<std::string>& env) {
  if (argv.empty()) {
    return make_error("no program given");
  }
  std::array<Pipe, 3> pipes;
  for (auto& p : pipes) {
    if (!p.open()) {
      for (auto& q : pipes)
        q.close_both();
      return make_error(std::string("pipe: ") + std::strerror(errno));
    }
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipes[0].read_end, STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, pipes[1].write_end, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, pipes[2].write_end, STDERR_FILENO);

  // Copies, because the spawn call takes pointers to mutable characters. Both vectors must live
  // until it returns.
  std::vector<std::string> args = argv;
  std::vector<std::string> environment = merged_environment(env);
  auto arg_pointers = c_strings(args);
  auto env_pointers = c_strings(environment);

  pid_t pid = -1;
  // The error number is the return value here, so the message below is built from `failed` and not
  // from errno.
  const int failed = ::posix_spawnp(&pid, args[0].c_str(), &actions, nullptr, arg_pointers.data(),
                                    env_pointers.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipes[0].read_end);
  ::close(pipes[1].write_end);
  ::close(pipes[2].write_end);
  if (failed != 0) {
    ::close(pipes[0].write_end);
    ::close(pipes[1].read_end);
    ::close(pipes[2].read_end);
    return make_error("cannot start " + args[0] + ": " + std::strerror(failed));
  }

  report_failures_of_tests();
  auto child = std::make_unique<ChildProcess>(Started{});
  child->pid_ = pid;
  // Must be set before the readers start, as they poll it from their first round.
  child->pidfd_ = open_pidfd(pid);
  child->name_ = program_name(argv);
  {
    std::lock_guard lock(registry().mutex);
    registry().running.push_back(child.get());
  }
  child->stdin_fd_ = pipes[0].write_end;
  const int out_fd = pipes[1].read_end;
  const int err_fd = pipes[2].read_end;
  // The readers keep this plain pointer. It stays valid because the object is neither copied nor
  // moved and its destructor joins both threads first.
  ChildProcess* self = child.get();
  child->out_reader_ =
      std::thread([self, out_fd] { self->read_stream(out_fd, self->out_, nullptr); });
  child->err_reader_ = std::thread([self, err_fd, delay = before_storing_error_lines] {
    self->read_stream(err_fd, self->err_, delay);
  });
  return child;
}

ChildProcess::~ChildProcess() {
  close_stdin();
  // A limit of zero looks once without giving the child time to leave: one that has not ended by
  // now is killed.
  if (!wait(std::chrono::milliseconds(0))) {
    killed_at_end_ = true;
    ::kill(pid_, SIGKILL);
  }
  // Joining comes before closing the process descriptor, which the readers poll, and before the
  // report, which then has every line.
  reap_and_join();
  if (pidfd_ >= 0) {
    ::close(pidfd_);
  }
  std::lock_guard lock(registry().mutex);
  std::erase(registry().running, this);
  if (reported_) {
    registry().ended.push_back(report());
  }
}

void ChildProcess::reap_and_join() {
  // Coming from `wait`, the status is known and only the joins remain. Coming from the destructor,
  // this blocks until the child is reaped. Calling it again does nothing.
  if (!status_) {
    int raw = 0;
    while (::waitpid(pid_, &raw, 0) < 0 && errno == EINTR) {
    }
    raw_status_ = raw;
    status_ = decode_status(raw);
  }
  if (out_reader_.joinable())
    out_reader_.join();
  if (err_reader_.joinable())
    err_reader_.join();
}

void ChildProcess::read_stream(int fd, Stream& stream, const std::function<void(pid_t)>& delay) {
  std::string pending;
  std::array<char, 4096> buffer{};
  bool child_ended = false;
  for (;;) {
    if (!child_ended) {
      // Once the child has ended, every line it wrote is in the pipe: the rest is read without
      // waiting, so a program it started that holds the pipe open keeps the stream from no end.
      std::array<pollfd, 2> ready{pollfd{fd, POLLIN, 0}, pollfd{pidfd_, POLLIN, 0}};
      if (::poll(ready.data(), ready.size(), -1) < 0) {
        if (errno == EINTR) {
          continue;
        }
        break;
      }
      // From here on the loop skips the poll. Reads are non-blocking and continue until the pipe
      // is empty, when read fails and the loop ends.
      if ((ready[1].revents & POLLIN) != 0) {
        child_ended = true;
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
      }
    }
    const ssize_t got = ::read(fd, buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) {
      continue;
    }
    // Zero is the end of the pipe; a negative result is, among others, the emptied pipe of an
    // ended child.
    if (got <= 0) {
      break;
    }
    if (delay) {
      delay(pid_);
    }
    // A read may stop in the middle of a line: "ab\ncd" followed by "e\n" stores "ab" and then
    // "cde".
    pending.append(buffer.data(), static_cast<std::size_t>(got));
    std::size_t line_end;
    while ((line_end = pending.find('\n')) != std::string::npos) {
      std::string line = pending.substr(0, line_end);
      pending.erase(0, line_end + 1);
      {
        std::lock_guard lock(mutex_);
        // Readers take lines out of `lines`, while `all` keeps its copy for reports and
        // error_lines().
        stream.lines.push_back(line);
        stream.all.push_back(std::move(line));
      }
      // Two kinds of waiters: this wakes a read on this child, the call below a wait_for that may
      // watch several.
      changed_.notify_all();
      note_change();
    }
  }
  ::close(fd);
  {
    std::lock_guard lock(mutex_);
    // A last line without a line break is stored too, under the same lock as the end mark, so
    // whoever sees `ended` also finds that line.
    if (!pending.empty()) {
      stream.lines.push_back(pending);
      stream.all.push_back(pending);
    }
    stream.ended = true;
  }
  changed_.notify_all();
  note_change();
}

bool ChildProcess::write_line(std::string_view line) {
  if (stdin_fd_ < 0) {
    return false;
  }
  std::string text(line);
  text += '\n';
  std::size_t done = 0;
  // A pipe may accept only part of the text, so writing goes on from where the last call stopped.
  while (done < text.size()) {
    const ssize_t wrote = ::write(stdin_fd_, text.data() + done, text.size() - done);
    if (wrote < 0 && errno == EINTR) {
      continue;
    }
    if (wrote <= 0) {
      return false;
    }
    done += static_cast<std::size_t>(wrote);
  }
  return true;
}

void ChildProcess::close_stdin() {
  if (stdin_fd_ >= 0) {
    ::close(stdin_fd_);
    // Makes a second call harmless and lets write_line refuse; closing gives the child the end of
    // its input.
    stdin_fd_ = -1;
  }
}

std::optional<std::string> ChildProcess::read_line(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  changed_.wait_for(lock, limit, [&] { return !out_.lines.empty() || out_.ended; });
  // Tests for lines, not for the end: stored lines are still handed out one by one after the child
  // has ended.
  if (out_.lines.empty()) {
    return std::nullopt;
  }
  std::string line = std::move(out_.lines.front());
  out_.lines.pop_front();
  return line;
}

std::optional<std::string> ChildProcess::read_error_line(
    const std::function<bool(std::string_view)>& match, std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  std::optional<std::string> found;
  // The condition itself consumes lines: with "a", "b", "c" stored and a match for "b", only "c"
  // remains to be taken. `match` runs with the child's mutex held, so it must not read from the
  // same child.
  changed_.wait_for(lock, limit, [&] {
    while (!err_.lines.empty()) {
      std::string line = std::move(err_.lines.front());
      err_.lines.pop_front();
      if (match(line)) {
        found = std::move(line);
        return true;
      }
    }
    return err_.ended;
  });
  return found;
}

std::vector<std::string> ChildProcess::error_lines() {
  if (!wait()) {
    std::fprintf(stderr,
                 "error_lines(): child %d still runs after %lld s; a test ends a child before it "
                 "reads all it said\n",
                 static_cast<int>(pid_), static_cast<long long>(patience.count()));
    std::abort();
  }
  std::lock_guard lock(mutex_);
  return err_.all;
}

std::optional<int> ChildProcess::wait(std::chrono::milliseconds limit) {
  // A child can be reaped only once, so later calls answer from the stored status.
  if (status_) {
    return status_;
  }
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int raw = 0;
    const pid_t done = ::waitpid(pid_, &raw, WNOHANG);
    if (done == pid_) {
      raw_status_ = raw;
      status_ = decode_status(raw);
      // Waits for the readers to store what is left, and they need the child's mutex, so no caller
      // may hold it here.
      reap_and_join();
      return status_;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // Checked after the look at the child, so even a limit of zero finds one that has already
    // ended.
    if (left.count() <= 0) {
      return std::nullopt;
    }
    // The process descriptor turns readable when the child ends.
    pollfd end{pidfd_, POLLIN, 0};
    if (pidfd_ < 0 ||
        ::poll(&end, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 100))) < 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
}

std::string ChildProcess::report() const {
  std::string text = name_ + " (pid " + std::to_string(pid_) + ") ";
  if (!raw_status_) {
    text += "still runs";
  } else if (killed_at_end_) {
    text += "was killed by the test at its end";
  } else {
    text += describe_end(*raw_status_);
  }
  std::lock_guard lock(mutex_);
  if (err_.all.empty()) {
    return text + "; it wrote nothing to its standard error\n";
  }
  text += "; its standard error:\n";
  for (const auto& line : err_.all) {
    text += "  | " + line + "\n";
  }
  return text;
}

bool ChildProcess::wait_catching(int number, std::chrono::milliseconds limit) {
  const std::string status_file = "/proc/" + std::to_string(pid_) + "/status";
  // Signal n is bit n-1 of the mask: SIGTERM, 15, is 0x4000. A line ending in 4002 therefore means
  // that SIGTERM and SIGINT are caught.
  const std::uint64_t bit = std::uint64_t{1} << (number - 1);
  const auto catching = [&] {
    std::ifstream status(status_file);
    for (std::string line; std::getline(status, line);) {
      if (line.starts_with("SigCgt:")) {
        return (std::strtoull(line.c_str() + 7, nullptr, 16) & bit) != 0;
      }
    }
    return false;
  };
  // Installing a handler counts as no change, so it is noticed at the next regular look, up to
  // about 50 ms later.
  return wait_until("a handler for signal " + std::to_string(number) + " in " + name_, {this},
                    catching, limit)
      .ok();
}

void ChildProcess::signal(int number) {
  // After reaping, the process id may belong to another process, so nothing is sent.
  if (!status_) {
    ::kill(pid_, number);
  }
}

Result<std::string> wait_for(std::string_view what, const Programs& programs,
                             const std::function<std::optional<std::string>()>& ready,
                             std::chrono::milliseconds limit, const Idle& idle) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  Changes& all = changes();
  for (;;) {
    std::uint64_t seen = 0;
    {
      std::lock_guard lock(all.mutex);
      // Noted before `ready` is asked. A line that arrives between that look and the sleep has
      // then already moved the count, and the sleep ends at once.
      seen = all.count;
    }
    if (auto value = ready()) {
      return *value;
    }
    for (ChildProcess* program : programs) {
      // ended() also joins the readers, so the second look below sees all the output of the
      // program. Null entries are passed over.
      if (program != nullptr && program->ended()) {
        // What it brought before it ended still counts.
        if (auto value = ready()) {
          return *value;
        }
        return make_error("waiting for " + std::string(what) + ": " + program->report());
      }
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      return make_error(
          "waiting for " + std::string(what) + ": it did not come within " +
          std::to_string(std::chrono::duration_cast<std::chrono::seconds>(limit).count()) + " s");
    }
    // With 30 ms left the step is 30 ms, otherwise 50, so changes that no child announces, such as
    // a new file, are still found.
    const auto step =
        std::min(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now),
                 std::chrono::milliseconds(50));
    if (idle) {
      idle(step);
      continue;
    }
    std::unique_lock lock(all.mutex);
    all.changed.wait_for(lock, step, [&] { return all.count != seen; });
  }
}

Result<void> wait_until(std::string_view what, const Programs& programs,
                        const std::function<bool()>& done, std::chrono::milliseconds limit,
                        const Idle& idle) {
  auto waited = wait_for(
      what, programs,
      [&]() -> std::optional<std::string> {
        // The empty string only says that the condition holds; wait_until drops it.
        if (done()) {
          return std::string();
        }
        return std::nullopt;
      },
      limit, idle);
  if (!waited) {
    return waited.error();
  }
  return {};
}

Result<std::string> next_line(ChildProcess& from, const Programs& programs,
                              std::chrono::milliseconds limit) {
  Programs depended = programs;
  // `from` is added so that its end without a line fails the wait with its report instead of using
  // up the limit. Reading with no limit of its own leaves all the waiting to wait_for.
  depended.push_back(&from);
  return wait_for(
      "a line from " + from.name(), depended,
      [&] { return from.read_line(std::chrono::milliseconds(0)); }, limit);
}

CommandOutcome run_command(const std::vector<std::string>& argv) {
  auto child = ChildProcess::start(argv);
  if (!child) {
    return CommandOutcome{-1, child.error().message};
  }
  (*child)->leave_out_of_failure_report();
  (*child)->close_stdin();
  CommandOutcome outcome;
  // -1 stands for a command that outlasted the patience, as it does above for one that could not
  // be started.
  outcome.status = (*child)->wait().value_or(-1);
  for (const auto& line : (*child)->error_lines()) {
    outcome.error_text += line + "\n";
  }
  return outcome;
}

}  // namespace tavrinel::test
