/*
 * Starts a program through posix_spawnp, after preparing the stream, descriptor, signal and group
 * changes that take effect in the child before the program runs. File actions are carried out in
 * the order they were added, so that order is part of the behaviour. The result covers the start
 * alone; nothing here waits for the child.
 */
#include "platform/process/child.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include "platform/process/own_environment.h"

namespace tavrinel::platform {

std::optional<pid_t> start_child(const std::vector<std::string>& argv, const ChildStreams& streams,
                                 ProcessGroup group) {
  if (argv.empty() || argv.front().empty()) {
    return std::nullopt;
  }
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& arg : argv) {
    // These pointers lead into the caller's strings, which must stay unchanged until the spawn
    // call returns.
    args.push_back(const_cast<char*>(arg.c_str()));
  }
  args.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (streams.empty_input) {
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  } else if (streams.input >= 0) {
    posix_spawn_file_actions_adddup2(&actions, streams.input, STDIN_FILENO);
  }
  if (streams.output >= 0) {
    posix_spawn_file_actions_adddup2(&actions, streams.output, STDOUT_FILENO);
  }
  if (streams.error >= 0) {
    posix_spawn_file_actions_adddup2(&actions, streams.error, STDERR_FILENO);
  }
  // Has to follow the duplications, which need their sources open: descriptor 7 given as output is
  // first copied to 1, then closed as 7.
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);

  // Signals the helper blocks or ignores for itself (a broken pipe, the quit signals it reads
  // on a thread of its own) are the child's to handle as it likes.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attributes, &none);
  sigset_t all;
  sigfillset(&all);
  // The handling of SIGKILL and SIGSTOP cannot be changed, so neither belongs in the set to reset.
  sigdelset(&all, SIGKILL);
  sigdelset(&all, SIGSTOP);
  posix_spawnattr_setsigdefault(&attributes, &all);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (group == ProcessGroup::Own) {
    // Zero means the child's own process id becomes the group id: child 4321 leads group 4321.
    posix_spawnattr_setpgroup(&attributes, 0);
    flags |= POSIX_SPAWN_SETPGROUP;
  }
  posix_spawnattr_setflags(&attributes, flags);

  // Must live until the spawn call is done, because envp() points into it.
  const ProgramEnvironment environment;
  pid_t pid = -1;
  const int started =
      ::posix_spawnp(&pid, args.front(), &actions, &attributes, args.data(), environment.envp());
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawnp returns the error number itself, and pid has no meaning unless that is zero.
  if (started != 0) {
    return std::nullopt;
  }
  return pid;
}

}  // namespace tavrinel::platform
