// A new version of the helper as an update installs it. Asked "--version", it names the version
// that the first line of version.txt beside it holds, and fails when there is none; otherwise it
// starts as the helper does after an update (it reads the restart's note first) and prints its
// arguments, as a restarted helper would get them. A second line changes how it behaves:
//   --version: "silent" says nothing and runs on; "closes its output" names its version, closes
//     its output and runs on; "leaves a child holding its output" names its version and ends,
//     leaving a child that holds its output and runs on; "leaves a child in a session of its
//     own holding its output" names its version and ends once its child has called setsid and
//     started a grandchild: both hold its output and run on; "waits with a child in a session of
//     its own" does the same, and then runs on itself, saying nothing.
//   a start: like the helper, it quits with status 0 on an interrupt or a termination request
//     from its first moment on. "crashes at start" dies of a segmentation fault right after
//     reading the note; "waits" prints its arguments and then takes lines: "quit" quits as the
//     user's "Quit" does, "listening" is what the helper does once it has reached its listener;
//     either ends it.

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

#include "platform/shell/gtk_shell.h"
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
    if (::fork() == 0) {
      std::this_thread::sleep_for(std::chrono::minutes(10));
      ::_exit(0);
    }
  }
  const bool waits = behaviour == "waits with a child in a session of its own";
  if (waits || behaviour == "leaves a child in a session of its own holding its output") {
    int ready[2];
    if (::pipe(ready) != 0) {
      return 1;
    }
    if (::fork() == 0) {
      ::setsid();
      if (::fork() == 0) {
        ::close(ready[1]);
        std::this_thread::sleep_for(std::chrono::minutes(10));
        ::_exit(0);
      }
      ::close(ready[1]);
      std::this_thread::sleep_for(std::chrono::minutes(10));
      ::_exit(0);
    }
    ::close(ready[1]);
    char none = 0;
    static_cast<void>(!::read(ready[0], &none, 1));
  }
  if (waits) {
    std::this_thread::sleep_for(std::chrono::minutes(10));
  }
  std::cout << "tavrinel-helper " << version << std::endl;
  if (behaviour == "closes its output") {
    ::close(STDOUT_FILENO);
    ::close(STDERR_FILENO);
    std::this_thread::sleep_for(std::chrono::minutes(10));
  }
  return 0;
}

// One line of standard input, read without the stream's lock: the quit of a signal flushes every
// stream, and must not wait for a read that holds it.
bool read_line(std::string& line) {
  line.clear();
  char c = 0;
  while (::read(STDIN_FILENO, &c, 1) == 1) {
    if (c == '\n') {
      return true;
    }
    line += c;
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::string_view(argv[1]) == "--version") {
    std::error_code error;
    const auto folder = std::filesystem::read_symlink("/proc/self/exe", error).parent_path();
    if (error) {
      std::cout << "cannot read version.txt" << std::endl;
      return 1;
    }
    return answer_version(folder);
  }
  tavrinel::platform::quit_on_termination_signals();
  std::error_code error;
  const auto folder = std::filesystem::read_symlink("/proc/self/exe", error).parent_path();
  std::string behaviour;
  {
    std::ifstream file(folder / "version.txt");
    std::getline(file, behaviour);
    std::getline(file, behaviour);
  }
  using namespace tavrinel;
  const auto settings = updater_settings_for_this_system("", "2.0.0");
  static const auto after_update = std::make_shared<StartAfterUpdate>(
      updater_services_for_this_process(settings, {}), settings.current_version);
  platform::quit_before_the_shell_with([] { after_update->quitting(); });
  after_update->begin();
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
    while (read_line(line)) {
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
