#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace tavrinel::test {

// A fresh folder under the system's temporary folder that stands in for the home folder of the
// programs a test starts; removed with everything in it when the object goes.
class TempHome {
 public:
  TempHome();
  ~TempHome();
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;

  const std::filesystem::path& path() const { return path_; }

  // HOME and the XDG folders, all inside this folder: the environment of a child program.
  std::vector<std::string> environment() const;

 private:
  std::filesystem::path path_;
};

}  // namespace tavrinel::test
