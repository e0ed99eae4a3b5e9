// Loaded into the real helper by a test (LD_PRELOAD): reports every change of the process's
// environment that comes too late. `setenv` of a new name moves the environment's array and frees
// the old one while another thread's `getenv` may be reading it, and a program another thread
// starts in that moment inherits whatever the array holds then; so the helper changes its
// environment on the main thread only, before its GTK application runs: the application's start
// runs the set-up, which starts the helper's own threads (the input thread, the tasks of the run
// time's threads, the popover's services...). Each late change is written as one line on standard
// error, beginning with `kLateChange` in environment_watch.h, with the threads that existed then.

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>

#include "tests/e2e/environment_watch.h"

namespace {

std::atomic<bool> g_application_runs{false};

template <typename Function>
Function next(const char* name) {
  return reinterpret_cast<Function>(::dlsym(RTLD_NEXT, name));
}

// The names of the process's threads, as the kernel lists them.
std::string thread_names() {
  std::string names;
  DIR* tasks = ::opendir("/proc/self/task");
  while (dirent* task = tasks != nullptr ? ::readdir(tasks) : nullptr) {
    if (task->d_name[0] == '.') {
      continue;
    }
    const std::string path = std::string("/proc/self/task/") + task->d_name + "/comm";
    char name[32] = {};
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    const ssize_t got = fd >= 0 ? ::read(fd, name, sizeof name - 1) : 0;
    if (fd >= 0) {
      ::close(fd);
    }
    names += (names.empty() ? "" : ", ") + std::string(name, got > 0 ? got - 1 : 0);
  }
  if (tasks != nullptr) {
    ::closedir(tasks);
  }
  return names;
}

// One line on standard error when this change comes off the main thread or once the application
// runs; `name` ends at its first '=' (putenv's "NAME=value").
void watch(const char* call, const char* name) {
  const bool main_thread = ::gettid() == ::getpid();
  const bool running = g_application_runs.load();
  if (main_thread && !running) {
    return;
  }
  const std::string variable = name != nullptr ? std::string(name, std::strcspn(name, "=")) : "";
  const std::string line = std::string(tavrinel::test::kLateChange) + call + "(" + variable + ") " +
                           (main_thread ? "on the main thread" : "off the main thread") +
                           (running ? " while the application ran" : "") +
                           "; threads: " + thread_names() + "\n";
  static_cast<void>(::write(STDERR_FILENO, line.data(), line.size()));
}

// The watch is the helper's alone: the programs it starts do not load it. Before `main`, while
// the process has no other thread.
[[gnu::constructor]] void keep_to_this_process() {
  next<int (*)(const char*)>("unsetenv")("LD_PRELOAD");
}

}  // namespace

extern "C" {

int setenv(const char* name, const char* value, int overwrite) {
  watch("setenv", name);
  static const auto real = next<int (*)(const char*, const char*, int)>("setenv");
  return real(name, value, overwrite);
}

int unsetenv(const char* name) {
  watch("unsetenv", name);
  static const auto real = next<int (*)(const char*)>("unsetenv");
  return real(name);
}

int putenv(char* entry) {
  watch("putenv", entry);
  static const auto real = next<int (*)(char*)>("putenv");
  return real(entry);
}

int clearenv() {
  watch("clearenv", nullptr);
  static const auto real = next<int (*)()>("clearenv");
  return real();
}

// The GTK application's run: its start runs the set-up, so from here on no change is in time.
int g_application_run(void* application, int argc, char** argv) {
  g_application_runs = true;
  static const auto real = next<int (*)(void*, int, char**)>("g_application_run");
  return real(application, argc, argv);
}

}  // extern "C"
