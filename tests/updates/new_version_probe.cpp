// A new version of the helper as an update installs it. Asked "--version", it names the version
// that version.txt beside it holds, and fails when there is none; otherwise it prints its
// arguments, as a restarted helper would get them.

#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <string_view>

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
    std::cout << "tavrinel-helper " << version << std::endl;
    return 0;
  }
  std::string arguments;
  for (int i = 1; i < argc; ++i) {
    arguments += std::string(i > 1 ? " " : "") + argv[i];
  }
  std::cout << arguments << std::endl;
  return 0;
}
