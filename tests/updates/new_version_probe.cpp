// A new version of the helper as an update installs it. Asked "--version", it names the version
// that the first line of version.txt beside it holds, and fails when there is none; otherwise it
// prints its arguments, as a restarted helper would get them. A second line makes it a program
// that hangs: "silent" says nothing and runs on; "closes its output" names its version, closes
// its output and runs on.

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <string_view>
#include <thread>

int main(int argc, char** argv) {
  if (argc == 2 && std::string_view(argv[1]) == "--version") {
    std::error_code error;
    const auto folder = std::filesystem::read_symlink("/proc/self/exe", error).parent_path();
    std::ifstream file(folder / "version.txt");
    std::string version;
    if (error || !std::getline(file, version)) {
      std::cout << "cannot read version.txt" << std::endl;
      return 1;
    }
    std::string behaviour;
    std::getline(file, behaviour);
    if (behaviour == "silent") {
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
  std::string arguments;
  for (int i = 1; i < argc; ++i) {
    arguments += std::string(i > 1 ? " " : "") + argv[i];
  }
  std::cout << arguments << std::endl;
  return 0;
}
