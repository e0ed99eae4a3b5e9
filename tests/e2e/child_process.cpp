#include "tests/e2e/child_process.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>

extern char** environ;

namespace tavrinel::test {
namespace {

// The test's environment with `extra` laid over it, as "NAME=value" entries.
std::vector<std::string> merged_environment(const std::vector<std::string>& extra) {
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

std::vector<char*> c_strings(std::vector<std::string>& strings) {
  std::vector<char*> pointers;
  for (auto& s : strings) {
    pointers.push_back(s.data());
  }
  pointers.push_back(nullptr);
  return pointers;
}

int decode_status(int raw) {
  if (WIFEXITED(raw)) {
    return WEXITSTATUS(raw);
  }
  if (WIFSIGNALED(raw)) {
    return 128 + WTERMSIG(raw);
  }
  return -1;
}

struct Pipe {
  int read_end = -1;
  int write_end = -1;
  bool open() {
    std::array<int, 2> fds{};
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

  std::vector<std::string> args = argv;
  std::vector<std::string> environment = merged_environment(env);
  auto arg_pointers = c_strings(args);
  auto env_pointers = c_strings(environment);

  pid_t pid = -1;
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

  auto child = std::make_unique<ChildProcess>(Started{});
  child->pid_ = pid;
  child->stdin_fd_ = pipes[0].write_end;
  const int out_fd = pipes[1].read_end;
  const int err_fd = pipes[2].read_end;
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
  if (!status_) {
    ::kill(pid_, SIGKILL);
  }
  reap_and_join();
}

void ChildProcess::reap_and_join() {
  if (!status_) {
    int raw = 0;
    while (::waitpid(pid_, &raw, 0) < 0 && errno == EINTR) {
    }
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
  for (;;) {
    const ssize_t got = ::read(fd, buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got <= 0) {
      break;
    }
    if (delay) {
      delay(pid_);
    }
    pending.append(buffer.data(), static_cast<std::size_t>(got));
    std::size_t line_end;
    while ((line_end = pending.find('\n')) != std::string::npos) {
      std::string line = pending.substr(0, line_end);
      pending.erase(0, line_end + 1);
      std::lock_guard lock(mutex_);
      stream.lines.push_back(line);
      stream.all.push_back(std::move(line));
      changed_.notify_all();
    }
  }
  ::close(fd);
  std::lock_guard lock(mutex_);
  if (!pending.empty()) {
    stream.lines.push_back(pending);
    stream.all.push_back(pending);
  }
  stream.ended = true;
  changed_.notify_all();
}

bool ChildProcess::write_line(std::string_view line) {
  if (stdin_fd_ < 0) {
    return false;
  }
  std::string text(line);
  text += '\n';
  std::size_t done = 0;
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
    stdin_fd_ = -1;
  }
}

std::optional<std::string> ChildProcess::read_line(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  changed_.wait_for(lock, limit, [&] { return !out_.lines.empty() || out_.ended; });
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
  if (status_) {
    return status_;
  }
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int raw = 0;
    const pid_t done = ::waitpid(pid_, &raw, WNOHANG);
    if (done == pid_) {
      status_ = decode_status(raw);
      reap_and_join();
      return status_;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      return std::nullopt;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

bool ChildProcess::wait_catching(int number, std::chrono::milliseconds limit) {
  const std::string status_file = "/proc/" + std::to_string(pid_) + "/status";
  const std::uint64_t bit = std::uint64_t{1} << (number - 1);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    std::ifstream status(status_file);
    for (std::string line; std::getline(status, line);) {
      if (line.starts_with("SigCgt:") &&
          (std::strtoull(line.c_str() + 7, nullptr, 16) & bit) != 0) {
        return true;
      }
    }
    if (wait(std::chrono::milliseconds(0)) || std::chrono::steady_clock::now() >= deadline) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void ChildProcess::signal(int number) {
  if (!status_) {
    ::kill(pid_, number);
  }
}

CommandOutcome run_command(const std::vector<std::string>& argv) {
  auto child = ChildProcess::start(argv);
  if (!child) {
    return CommandOutcome{-1, child.error().message};
  }
  (*child)->close_stdin();
  CommandOutcome outcome;
  outcome.status = (*child)->wait().value_or(-1);
  for (const auto& line : (*child)->error_lines()) {
    outcome.error_text += line + "\n";
  }
  return outcome;
}

}  // namespace tavrinel::test
