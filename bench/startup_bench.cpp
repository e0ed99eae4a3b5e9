// Start-up time and memory of the real program: tavrinel-helper under a private X server and
// session bus with a test tray host, inside a network namespace of its own, in both modes. Prints,
// for a few runs, the time from the start of the process to its status icon's registration (the
// fallback icon, or the popover module's), then the RSS and PSS of the whole process tree (the web
// processes included) from /proc/<pid>/smaps_rollup: idle, and with the window "main" (fallback
// mode) or the popover's panel (popover mode) shown; then the helper's largest mappings, and any
// GL driver among them (the bench fails when the helper maps one, in either mode: it draws with
// cairo, and WebKit's page in its web process; that process's own GL driver is the web process's
// business and not checked).

#include <dirent.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/e2e/desktop_session.h"
#include "tests/e2e/harness_fixture.h"
#include "tests/e2e/net_namespace.h"

namespace tavrinel::test {
namespace {

using namespace std::chrono_literals;

struct Memory {
  long rss_kb = 0;
  long pss_kb = 0;
};

std::map<int, int> parents() {
  std::map<int, int> out;
  DIR* proc = opendir("/proc");
  while (dirent* entry = proc ? readdir(proc) : nullptr) {
    const int pid = std::atoi(entry->d_name);
    if (pid <= 0) {
      continue;
    }
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    const auto close = line.rfind(')');
    if (close == std::string::npos) {
      continue;
    }
    std::istringstream rest(line.substr(close + 2));
    char state = 0;
    int ppid = 0;
    rest >> state >> ppid;
    out[pid] = ppid;
  }
  if (proc) {
    closedir(proc);
  }
  return out;
}

std::string process_name(int pid) {
  std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(comm, name);
  return name;
}

Memory memory_of(int pid) {
  std::ifstream rollup("/proc/" + std::to_string(pid) + "/smaps_rollup");
  Memory m;
  std::string line;
  while (std::getline(rollup, line)) {
    std::istringstream fields(line);
    std::string key;
    long value = 0;
    if (!(fields >> key >> value)) {
      continue;
    }
    if (key == "Rss:") {
      m.rss_kb = value;
    } else if (key == "Pss:") {
      m.pss_kb = value;
    }
  }
  return m;
}

void print_tree_memory(int root, const char* when) {
  const auto tree = parents();
  std::set<int> members{root};
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& [pid, ppid] : tree) {
      if (members.count(ppid) && members.insert(pid).second) {
        grew = true;
      }
    }
  }
  Memory total;
  std::printf("  %s:\n", when);
  for (int pid : members) {
    const Memory m = memory_of(pid);
    if (m.rss_kb == 0) {
      continue;
    }
    total.rss_kb += m.rss_kb;
    total.pss_kb += m.pss_kb;
    std::printf("    %-22s RSS %7.1f MB  PSS %7.1f MB\n", process_name(pid).c_str(),
                m.rss_kb / 1024.0, m.pss_kb / 1024.0);
  }
  std::printf("    %-22s RSS %7.1f MB  PSS %7.1f MB\n", "whole tree", total.rss_kb / 1024.0,
              total.pss_kb / 1024.0);
}

// The PSS and RSS of one process by what is mapped: a file's mappings together, anonymous
// memory by its kind ("[heap]", "[anon]", ...).
std::map<std::string, Memory> mappings_of(int pid) {
  std::ifstream smaps("/proc/" + std::to_string(pid) + "/smaps");
  std::map<std::string, Memory> out;
  std::string line;
  std::string current = "[anon]";
  while (std::getline(smaps, line)) {
    std::istringstream fields(line);
    std::string first;
    fields >> first;
    if (!first.empty() && first.back() != ':') {
      // A mapping's header: address range, permissions, offset, device, inode, then the path.
      std::string skip;
      fields >> skip >> skip >> skip >> skip;
      std::string path;
      std::getline(fields >> std::ws, path);
      current = path.empty() ? "[anon]" : path;
      continue;
    }
    long value = 0;
    fields >> value;
    if (first == "Rss:") {
      out[current].rss_kb += value;
    } else if (first == "Pss:") {
      out[current].pss_kb += value;
    }
  }
  return out;
}

// The graphics drivers that a process drawing with cairo never needs: the GL driver, its shader
// compiler and the DRI drivers.
bool is_gl_stack(const std::string& path) {
  for (const char* part :
       {"libLLVM", "/dri/", "_dri.so", "libgallium", "libGLX_mesa", "libEGL_mesa", "libvulkan_"}) {
    if (path.find(part) != std::string::npos) {
      return true;
    }
  }
  return false;
}

// The helper's largest mappings by PSS, and whether a GL driver is among them. False when one is.
bool print_largest_mappings(int pid, std::size_t count) {
  const auto mappings = mappings_of(pid);
  std::vector<std::pair<std::string, Memory>> sorted(mappings.begin(), mappings.end());
  std::sort(sorted.begin(), sorted.end(),
            [](const auto& a, const auto& b) { return a.second.pss_kb > b.second.pss_kb; });
  std::printf("  largest mappings of %s (PSS, RSS):\n", process_name(pid).c_str());
  for (std::size_t i = 0; i < std::min(count, sorted.size()); ++i) {
    std::printf("    %7.1f MB %7.1f MB  %s\n", sorted[i].second.pss_kb / 1024.0,
                sorted[i].second.rss_kb / 1024.0, sorted[i].first.c_str());
  }
  std::vector<std::string> gl;
  for (const auto& [path, memory] : sorted) {
    if (is_gl_stack(path)) {
      gl.push_back(path);
    }
  }
  std::printf("  GL driver mappings of %s: %s\n", process_name(pid).c_str(),
              gl.empty() ? "none" : "");
  for (const auto& path : gl) {
    std::printf("    %s\n", path.c_str());
  }
  return gl.empty();
}

// The helper's environment: the private desktop, no system bus and no sound server of the
// user's; fallback mode through the system version 12.
std::vector<std::string> helper_environment(const DesktopSession& desktop, const TempHome& home,
                                            bool fallback_mode) {
  std::vector<std::string> env = desktop.environment();
  env.push_back("DBUS_SYSTEM_BUS_ADDRESS=unix:path=" + (home.path() / "no-system-bus").string());
  env.push_back("PULSE_SERVER=unix:" + (home.path() / "no-sound-server").string());
  if (fallback_mode) {
    env.push_back("TAVRINEL_OS_VERSION=12");
  }
  return env;
}

// False when the helper failed to start, or mapped a GL driver for its popover or window.
bool run_mode(bool fallback_mode) {
  constexpr int kRuns = 3;
  bool without_gl = true;
  std::printf("%s mode: tavrinel-helper start-up (process start to status icon registered):\n",
              fallback_mode ? "fallback" : "popover");
  for (int run = 1; run <= kRuns; ++run) {
    TempHome home;
    const LinkAddresses link[] = {{"10.80.0.1", "10.80.0.2"}};
    auto namespaces = NamespacePair::create(link);
    auto desktop = DesktopSession::start(home);
    if (!namespaces || !desktop) {
      std::cerr << "startup_bench: needs network namespaces, Xvfb and dbus-daemon\n";
      return false;
    }
    auto services =
        ChildProcess::start({kSystemPython, desktop_services_script()}, (*desktop)->environment());
    if (!services) {
      std::cerr << "startup_bench: the desktop services did not start: " << services.error().message
                << "\n";
      return false;
    }
    if (const auto ready = next_event(**services, {"ready"}); !ready) {
      std::cerr << "startup_bench: the desktop services did not start: " << ready.error().message
                << "\n";
      return false;
    }
    const auto started = std::chrono::steady_clock::now();
    auto helper = ChildProcess::start((*namespaces)->in_server({helper_program()}),
                                      helper_environment(**desktop, home, fallback_mode));
    if (!helper) {
      std::cerr << "startup_bench: " << helper.error().message << "\n";
      return false;
    }
    if (const auto set_up = next_event(**services, {"registered"}, {helper->get()}); !set_up) {
      std::cerr << "startup_bench: the helper did not finish its setup: " << set_up.error().message
                << "\n";
      (*helper)->signal(SIGKILL);
      (*helper)->wait();
      std::cerr << (*helper)->report();
      return false;
    }
    const auto elapsed =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started)
            .count();
    std::printf("  run %d: %.0f ms\n", run, elapsed);
    if (run == kRuns) {
      std::this_thread::sleep_for(3s);
      std::printf("memory of the process tree:\n");
      print_tree_memory((*helper)->pid(), "idle, nothing shown");
      (*services)->write_line(R"({"cmd":"activate","x":200,"y":10})");
      std::this_thread::sleep_for(3s);
      print_tree_memory((*helper)->pid(), fallback_mode ? "window shown" : "popover shown");
      without_gl = print_largest_mappings((*helper)->pid(), 16);
    }
    if (fallback_mode) {
      (*services)->write_line(R"({"cmd":"click","label":"Quit Tavrinel"})");
    } else {
      (*helper)->signal(SIGTERM);
    }
    (*helper)->wait();
  }
  return without_gl;
}

int run() {
  const bool popover = run_mode(false);
  const bool fallback = run_mode(true);
  return popover && fallback ? 0 : 1;
}

}  // namespace
}  // namespace tavrinel::test

int main() {
  // Run by hand, not by ctest: the folders the desktop session reads are this build's own.
  ::setenv("TAVRINEL_SOURCE_DIR", TAVRINEL_SOURCE_DIR, 0);
  ::setenv("TAVRINEL_BINARY_DIR", TAVRINEL_BINARY_DIR, 0);
  return tavrinel::test::run();
}
