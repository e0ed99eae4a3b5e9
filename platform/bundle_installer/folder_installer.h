#pragma once

// The bundle installer for an install folder: renames with a backup, restored on failure. A
// folder holding CMakeCache.txt is a build tree, never an install folder: nothing is installed
// there.

#include "platform/bundle_installer/bundle_installer.h"

namespace tavrinel::platform {

class FolderInstaller final : public BundleInstaller {
 public:
  explicit FolderInstaller(std::filesystem::path install_folder);

  Result<std::filesystem::path> make_staging() override;
  std::optional<ReplaceFailure> replace(const std::filesystem::path& staging) override;
  void discard(const std::filesystem::path& staging) override;

 private:
  std::filesystem::path install_folder_;
};

}  // namespace tavrinel::platform
