#include "tests/e2e/xvfb.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

extern char** environ;

namespace tavrinel::test {

std::unique_ptr<Xvfb> Xvfb::start(const std::string& display) {
  int ready[2];
  if (pipe(ready) != 0) {
    return nullptr;
  }
  fcntl(ready[0], F_SETFD, FD_CLOEXEC);
  const std::string fd = std::to_string(ready[1]);
  std::vector<std::string> args{"Xvfb", "-displayfd", fd,  "-noreset",   "-nolisten",
                                "tcp",  "-screen",    "0", "1280x800x24"};
  if (!display.empty()) {
    args.insert(args.begin() + 1, display);
  }
  std::vector<char*> argv;
  for (std::string& arg : args) {
    argv.push_back(arg.data());
  }
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int spawned = posix_spawnp(&pid, "Xvfb", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(ready[1]);
  if (spawned != 0) {
    close(ready[0]);
    return nullptr;
  }
  auto server = std::unique_ptr<Xvfb>(new Xvfb(pid));
  std::string number;
  pollfd wait{ready[0], POLLIN, 0};
  char c = 0;
  // A generous limit for a loaded machine; the server is ready when it writes its number.
  while (poll(&wait, 1, 30000) == 1 && read(ready[0], &c, 1) == 1 && c != '\n') {
    number.push_back(c);
  }
  close(ready[0]);
  if (number.empty()) {
    return nullptr;
  }
  server->display_ = ":" + number;
  return server;
}

Xvfb::~Xvfb() {
  stop(SIGTERM);
}

void Xvfb::crash() {
  stop(SIGKILL);
}

void Xvfb::stop(int signal) {
  if (pid_ > 0) {
    kill(pid_, signal);
    waitpid(pid_, nullptr, 0);
    pid_ = 0;
  }
}

}  // namespace tavrinel::test
