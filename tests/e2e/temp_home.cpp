/*
 * The constructor creates the folder and the destructor deletes it; environment() only builds
 * strings and creates none of the subfolders they name.
 */
#include "tests/e2e/temp_home.h"

#include <stdlib.h>

#include <cstring>
#include <stdexcept>

namespace tavrinel::test {

TempHome::TempHome() {
  std::string pattern = (std::filesystem::temp_directory_path() / "tavrinel-e2e-XXXXXX").string();
  // Replaces the X's in place, so pattern then holds the real folder name.
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw std::runtime_error("cannot make a temporary folder: " + std::string(strerror(errno)));
  }
  path_ = pattern;
}

TempHome::~TempHome() {
  std::error_code ignored;
  // Passing an error code keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(path_, ignored);
}

std::vector<std::string> TempHome::environment() const {
  const std::string home = path_.string();
  return {"HOME=" + home, "XDG_DATA_HOME=" + home + "/.local/share",
          "XDG_STATE_HOME=" + home + "/.local/state", "XDG_CONFIG_HOME=" + home + "/.config",
          "XDG_CACHE_HOME=" + home + "/.cache"};
}

}  // namespace tavrinel::test
