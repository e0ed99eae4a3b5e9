#pragma once

// The bundle installer for an install folder: renames with a backup, restored on failure. Only a
// folder that carries the release package's marker file is an install folder: a program copied
// anywhere else (a folder of other programs, a build tree) is never updated, since the swap
// replaces the whole folder.

#include <chrono>
#include <mutex>
#include <string>

#include "platform/bundle_installer/bundle_installer.h"

namespace tavrinel::platform {

struct InstallLayout {
  std::filesystem::path folder;   // the install folder
  std::filesystem::path program;  // the program, relative to the folder
  std::string marker_name;        // the marker file at the folder's root
  std::string marker_text;        // what the marker holds (a final line break is optional)
  // How long the new program may take to say its version and end.
  std::chrono::seconds version_limit{10};
};

class FolderInstaller final : public BundleInstaller {
 public:
  explicit FolderInstaller(InstallLayout layout);

  Result<void> check_install_folder() override;
  Result<std::filesystem::path> make_staging() override;
  Result<void> check_new_bundle(const std::filesystem::path& staging,
                                std::string_view version) override;
  std::optional<ReplaceFailure> replace(const std::filesystem::path& staging) override;
  std::optional<ReplaceFailure> roll_back() override;
  void discard(const std::filesystem::path& staging) override;

  // Removes the staging folders an earlier installation left beside the install folder: the old
  // bundle of a swap whose new program (this one) works. Does nothing outside an install folder.
  void remove_leftovers() override;

 private:
  Result<std::filesystem::path> new_bundle(const std::filesystem::path& staging) const;

  InstallLayout layout_;
  std::mutex mutex_;
  // The staging folder that holds the old bundle since the last swap.
  std::optional<std::filesystem::path> swapped_;
};

}  // namespace tavrinel::platform
