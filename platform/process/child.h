#pragma once

// Starting child processes. A child always gets an argument vector (never a shell) and only
// standard input, output and error: no other descriptor of the helper reaches it, whatever a
// library opened without close-on-exec, so a child that outlives the helper holds none of its
// sockets (the listener above all, which the next helper must bind again).

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace tavrinel::platform {

// The child's three standard streams: a descriptor of the helper's to become the stream, or -1
// to keep the helper's own.
struct ChildStreams {
  int input = -1;
  int output = -1;
  int error = -1;
  // Standard input reads from /dev/null (`input` is then not used).
  bool empty_input = false;
};

// Whether the child leads a process group of its own, whose id is its process id: then it can be
// ended together with every process it started, by signalling the negated id.
enum class ProcessGroup { Helpers, Own };

// Starts argv[0] (looked up through the search path when it holds no "/") with the default
// signal handling, no blocked signals and the user's environment (ProgramEnvironment). The child's
// process id, or nothing when it could not be started. The caller reaps it.
std::optional<pid_t> start_child(const std::vector<std::string>& argv,
                                 const ChildStreams& streams = {},
                                 ProcessGroup group = ProcessGroup::Helpers);

}  // namespace tavrinel::platform
