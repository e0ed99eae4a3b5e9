// Stands for every kind of child the helper starts (a settings tool, the script tool, a desktop
// application, a web browser): writes its environment, one entry a line, to
// $TAVRINEL_FD_REPORT/<the name it was started by>.environment and then the descriptors it was
// started with, such as "0 1 2", to $TAVRINEL_FD_REPORT/<the name it was started by>; then ends.

#include <dirent.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

extern char** environ;

namespace {

// Writes the text to the file whole: a reader that sees the file sees all of it.
void write_whole(const std::filesystem::path& path, const std::string& text) {
  std::ofstream(path.string() + ".part") << text;
  std::filesystem::rename(path.string() + ".part", path);
}

}  // namespace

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
  std::string environment;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    environment += std::string(*entry) + "\n";
  }
  const auto path =
      std::filesystem::path(folder) / std::filesystem::path(argv[0]).filename().string();
  write_whole(path.string() + ".environment", environment);
  write_whole(path, report);
  return 0;
}
