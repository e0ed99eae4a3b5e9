// A program that restarts itself once through the exec restarter: the first run leaves a
// descriptor open without close-on-exec, sets TAVRINEL_PROBE_USER and TAVRINEL_PROBE_OWN for
// itself alone and restarts; the second run reports whether that descriptor survived, which
// arguments it was given and the two variables as it found them.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>

#include "platform/process/own_environment.h"
#include "platform/restarter/exec_restarter.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    return 2;
  }
  const std::filesystem::path marker = std::filesystem::path(argv[1]) / "started";
  if (!std::filesystem::exists(marker)) {
    std::ofstream(marker) << "1";
    const int fd = ::open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
    if (fd < 0 || ::dup2(fd, 7) < 0) {
      return 3;
    }
    tavrinel::platform::set_for_helper_only("TAVRINEL_PROBE_USER", "the helper's");
    tavrinel::platform::set_for_helper_only("TAVRINEL_PROBE_OWN", "the helper's");
    std::cout << "first" << std::endl;
    auto restarter = tavrinel::platform::ExecRestarter::for_this_process();
    if (!restarter) {
      std::cout << "error " << restarter.error().message << std::endl;
      return 4;
    }
    const auto outcome = restarter->restart();
    std::cout << "error " << outcome.error().message << std::endl;
    return 5;
  }
  const bool closed = ::fcntl(7, F_GETFD) == -1 && errno == EBADF;
  std::cout << (closed ? "second, descriptor closed" : "second, descriptor inherited") << std::endl;
  std::string arguments;
  for (int i = 1; i < argc; ++i) {
    arguments += std::string(i > 1 ? "|" : "") + argv[i];
  }
  std::cout << arguments << std::endl;
  for (const char* name : {"TAVRINEL_PROBE_USER", "TAVRINEL_PROBE_OWN"}) {
    const char* value = std::getenv(name);
    std::cout << name << (value != nullptr ? "=" + std::string(value) : " unset") << std::endl;
  }
  return 0;
}
