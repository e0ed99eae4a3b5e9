#pragma once

// The processes a whole-program test's program has started, as the kernel lists them.

#include <sys/types.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace tavrinel::test {

// The processes that descend from `root` (its children, their children, ...), each with its name
// as the kernel keeps it (at most 15 characters).
inline std::map<pid_t, std::string> descendants(pid_t root) {
  std::map<pid_t, std::vector<pid_t>> children;
  std::map<pid_t, std::string> names;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
    const pid_t pid = std::atoi(entry.path().filename().c_str());
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (pid <= 0 || !std::getline(stat, line)) {
      continue;
    }
    const auto open = line.find('(');
    const auto close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close + 4 > line.size()) {
      continue;
    }
    names[pid] = line.substr(open + 1, close - open - 1);
    children[std::atoi(line.c_str() + close + 4)].push_back(pid);
  }
  std::map<pid_t, std::string> found;
  std::vector<pid_t> todo{root};
  while (!todo.empty()) {
    const pid_t pid = todo.back();
    todo.pop_back();
    for (const pid_t child : children[pid]) {
      found[child] = names[child];
      todo.push_back(child);
    }
  }
  return found;
}

}  // namespace tavrinel::test
