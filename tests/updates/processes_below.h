#pragma once

// The processes a test left running from a folder of its own, found in /proc.

#include <sys/types.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace tavrinel::test {

struct RunningProgram {
  pid_t pid = 0;
  pid_t parent = 0;
  std::filesystem::path program;
};

// The processes whose program lies below `folder`, each with its parent.
inline std::vector<RunningProgram> processes_below(const std::filesystem::path& folder) {
  std::vector<RunningProgram> found;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::error_code error;
    const auto program = std::filesystem::read_symlink(entry.path() / "exe", error);
    if (error || !program.string().starts_with(folder.string() + "/")) {
      continue;
    }
    // "pid (name) state ppid ...": the name may hold anything but ends at the last ')'.
    std::ifstream stat_file(entry.path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(stat_file)), std::istreambuf_iterator<char>());
    const auto name_end = stat.rfind(')');
    if (name_end == std::string::npos || name_end + 4 >= stat.size()) {
      continue;
    }
    RunningProgram running{.pid = static_cast<pid_t>(std::stol(entry.path().filename())),
                           .parent = static_cast<pid_t>(std::stol(stat.substr(name_end + 4))),
                           .program = program};
    found.push_back(running);
  }
  return found;
}

}  // namespace tavrinel::test
