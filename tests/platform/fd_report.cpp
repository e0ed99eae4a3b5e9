// Stands for every kind of child the helper starts (a settings tool, the script tool, a desktop
// application, a web browser): writes the descriptors it was started with, such as "0 1 2", to
// $TAVRINEL_FD_REPORT/<the name it was started by>, then ends.

#include <dirent.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

int main(int, char** argv) {
  const char* folder = std::getenv("TAVRINEL_FD_REPORT");
  if (folder == nullptr) {
    return 2;
  }
  std::set<int> open;
  DIR* listing = ::opendir("/proc/self/fd");
  if (listing == nullptr) {
    return 2;
  }
  for (const dirent* entry; (entry = ::readdir(listing)) != nullptr;) {
    const std::string name = entry->d_name;
    if (name != "." && name != ".." && std::stoi(name) != ::dirfd(listing)) {
      open.insert(std::stoi(name));
    }
  }
  ::closedir(listing);
  std::string report;
  for (int fd : open) {
    report += (report.empty() ? "" : " ") + std::to_string(fd);
  }
  const auto path =
      std::filesystem::path(folder) / std::filesystem::path(argv[0]).filename().string();
  std::ofstream(path.string() + ".part") << report;
  std::filesystem::rename(path.string() + ".part", path);
  return 0;
}
