/*
 * Captures the program's path and arguments from /proc, and later replaces the process image with
 * that program. Before the exec, restart() flushes buffered output and marks the descriptors, as
 * an exec otherwise keeps them open. If the exec fails, the old program goes on running and its
 * descriptors stay open, but marked.
 */
#include "platform/restarter/exec_restarter.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <system_error>

#include "platform/process/own_environment.h"

namespace tavrinel::platform {
namespace {

std::string errno_text(int error) {
  return std::error_code(error, std::generic_category()).message();
}

// close_range with CLOSE_RANGE_CLOEXEC where the kernel has it, else each open descriptor.
void mark_descriptors_close_on_exec() {
  // With this flag the range is marked instead of closed. Where the kernel lacks the call or the
  // flag, the result is not zero and the walk below does the work.
  if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) == 0) {
    return;
  }
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) {
    return;
  }
  const int own = ::dirfd(dir);
  while (const dirent* entry = ::readdir(dir)) {
    char* end = nullptr;
    const long fd = std::strtol(entry->d_name, &end, 10);
    // Passes over "." and "..", which are not numbers, the three standard streams, which the new
    // program keeps, and the listing's own descriptor, which closedir closes.
    if (end == entry->d_name || *end != '\0' || fd <= 2 || fd == own) {
      continue;
    }
    const int flags = ::fcntl(static_cast<int>(fd), F_GETFD);
    if (flags >= 0) {
      ::fcntl(static_cast<int>(fd), F_SETFD, flags | FD_CLOEXEC);
    }
  }
  ::closedir(dir);
}

}  // namespace

ExecRestarter::ExecRestarter(std::filesystem::path executable, std::vector<std::string> arguments)
    : executable_(std::move(executable)), arguments_(std::move(arguments)) {}

Result<ExecRestarter> ExecRestarter::for_this_process() {
  std::error_code error;
  // Linux adds " (deleted)" to this link's text once the running file is unlinked, so a read after
  // an update could give a path that does not exist.
  const auto executable = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) {
    return make_error("cannot read the program's path: " + error.message());
  }
  std::ifstream file("/proc/self/cmdline", std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  // The iterators read from the buffer without setting the stream's flags, so this catches a file
  // that could not be opened.
  if (!file.eof() && file.fail()) {
    return make_error("cannot read the program's arguments");
  }
  std::vector<std::string> arguments;
  std::size_t start = 0;
  // Each argument ends with a null byte: "helper\0-v\0" gives "helper" and "-v". Empty arguments
  // are kept, and a last one without its null byte runs to the end of the text.
  while (start < text.size()) {
    const auto end = text.find('\0', start);
    arguments.push_back(text.substr(start, end - start));
    start = end == std::string::npos ? text.size() : end + 1;
  }
  // Ensures that the new program gets an argv[0] even when the command line reads as empty.
  if (arguments.empty()) {
    arguments.push_back(executable.filename().string());
  }
  return ExecRestarter(executable, std::move(arguments));
}

Result<void> ExecRestarter::restart() {
  std::vector<char*> argv;
  argv.reserve(arguments_.size() + 1);
  for (auto& argument : arguments_) {
    argv.push_back(argument.data());
  }
  argv.push_back(nullptr);
  // What the standard streams still buffer would be lost with this program image.
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  mark_descriptors_close_on_exec();
  const ProgramEnvironment environment;
  ::execve(executable_.c_str(), argv.data(), environment.envp());
  return make_error("cannot start " + executable_.string() + ": " + errno_text(errno));
}

}  // namespace tavrinel::platform
