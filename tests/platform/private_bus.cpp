/*
 * Runs a dbus-daemon for a test and starts and stops child programs. The constructor writes a bus
 * configuration, spawns the daemon and blocks until it prints its address or closes the pipe; the
 * destructor ends the daemon.
 */
#include "tests/platform/private_bus.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>

extern char** environ;

namespace tavrinel::testing {

pid_t spawn_program(std::vector<std::string> args) {
  // These pointers lead into the strings of args, which must stay unchanged until the spawn is
  // done.
  std::vector<char*> argv;
  for (std::string& arg : args) {
    argv.push_back(arg.data());
  }
  argv.push_back(nullptr);
  pid_t pid = -1;
  // There is no search along PATH, so the first argument must be a path to the program.
  if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
    return -1;
  }
  return pid;
}

void stop_program(pid_t pid) {
  // For kill, 0 means the caller's process group and -1 every process it may signal.
  if (pid <= 0) {
    return;
  }
  ::kill(pid, SIGTERM);
  int status = 0;
  // A signal can interrupt the wait, which is then repeated so the child is still reaped.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

PrivateBus::PrivateBus(const std::filesystem::path& folder) {
  std::filesystem::create_directories(folder);
  std::filesystem::path config = folder / "bus.conf";
  std::ofstream(config)
      << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
         " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
         "<busconfig><type>session</type><listen>unix:dir="
      << folder.string()
      << "</listen><policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
         "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n";
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
    return;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The copy at descriptor 3 lacks close-on-exec, so it alone outlives the exec.
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 3);
  std::string program = "/usr/bin/dbus-daemon", config_arg = "--config-file=" + config.string(),
              nofork = "--nofork", print = "--print-address=3";
  char* argv[] = {program.data(), config_arg.data(), nofork.data(), print.data(), nullptr};
  if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv, environ) != 0) {
    pid_ = -1;
  }
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);
  std::string address;
  char c;
  // With the parent's write end closed, a daemon that exits early ends this loop.
  while (pid_ > 0 && ::read(pipe_fds[0], &c, 1) == 1 && c != '\n') {
    address += c;
  }
  ::close(pipe_fds[0]);
  if (!address.empty()) {
    address_ = address;
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
  }
}

PrivateBus::~PrivateBus() {
  stop_program(pid_);
}

}  // namespace tavrinel::testing
