// A new version of the helper as an update installs it. Asked "--version", it names the version
// that the first line of version.txt beside it holds, and fails when there is none; otherwise it
// starts as the helper does after an update (it reads the restart's note first) and prints its
// arguments, as a restarted helper would get them. A second line changes how it behaves:
//   --version: "silent" says nothing and runs on; "closes its output" names its version, closes
//     its output and runs on; "leaves a child holding its output" names its version and ends,
//     leaving a child that holds its output and runs on, whose process id it writes to child.pid
//     beside it.
//   a start: "crashes at start" dies of a segmentation fault right after reading the note;
//     "waits" prints its arguments and then takes lines: "quit" quits as the user's "Quit"
//     does, "listening" is what the helper does once it has reached its listener; either ends it.

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <string_view>
#include <thread>

#include "src/updates.h"
#include "src/updates_install.h"
#include "src/updates_start.h"

namespace {

int answer_version(const std::filesystem::path& folder) {
  std::ifstream file(folder / "version.txt");
  std::string version;
  if (!std::getline(file, version)) {
    std::cout << "cannot read version.txt" << std::endl;
    return 1;
  }
  std::string behaviour;
  std::getline(file, behaviour);
  if (behaviour == "silent") {
    std::this_thread::sleep_for(std::chrono::minutes(10));
  }
  if (behaviour == "leaves a child holding its output") {
    const pid_t child = ::fork();
    if (child == 0) {
      std::this_thread::sleep_for(std::chrono::minutes(10));
      ::_exit(0);
    }
    std::ofstream(folder / "child.pid") << child << std::endl;
  }
  std::cout << "tavrinel-helper " << version << std::endl;
  if (behaviour == "closes its output") {
    ::close(STDOUT_FILENO);
    ::close(STDERR_FILENO);
    std::this_thread::sleep_for(std::chrono::minutes(10));
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::error_code error;
  const auto folder = std::filesystem::read_symlink("/proc/self/exe", error).parent_path();
  if (argc == 2 && std::string_view(argv[1]) == "--version") {
    if (error) {
      std::cout << "cannot read version.txt" << std::endl;
      return 1;
    }
    return answer_version(folder);
  }
  std::string behaviour;
  {
    std::ifstream file(folder / "version.txt");
    std::getline(file, behaviour);
    std::getline(file, behaviour);
  }
  using namespace tavrinel;
  const auto settings = updater_settings_for_this_system("", "2.0.0");
  const auto after_update =
      StartAfterUpdate::begin(updater_services_for_this_process(settings, {}));
  if (behaviour == "crashes at start") {
    const rlimit no_core{0, 0};
    ::setrlimit(RLIMIT_CORE, &no_core);
    // The signal's own end, also where a sanitizer's handler would turn it into an abort.
    std::signal(SIGSEGV, SIG_DFL);
    std::raise(SIGSEGV);
  }
  std::string arguments;
  for (int i = 1; i < argc; ++i) {
    arguments += std::string(i > 1 ? " " : "") + argv[i];
  }
  std::cout << arguments << std::endl;
  if (behaviour == "waits") {
    std::string line;
    while (std::getline(std::cin, line)) {
      if (line == "quit") {
        after_update->quitting();
        break;
      }
      if (line == "listening") {
        after_update->reached_listener();
        break;
      }
    }
  }
  return 0;
}
