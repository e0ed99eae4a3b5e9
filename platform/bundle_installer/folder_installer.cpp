#include "platform/bundle_installer/folder_installer.h"

#include <stdlib.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <vector>

namespace tavrinel::platform {
namespace {

constexpr const char* kBackupName = "previous";
// CMake writes this file at the top of every build tree.
constexpr const char* kBuildTreeMarker = "CMakeCache.txt";

std::string errno_text(int error) {
  return std::error_code(error, std::generic_category()).message();
}

}  // namespace

FolderInstaller::FolderInstaller(std::filesystem::path install_folder)
    : install_folder_(std::move(install_folder)) {
  while (!install_folder_.empty() && !install_folder_.has_filename()) {
    install_folder_ = install_folder_.parent_path();
  }
}

Result<std::filesystem::path> FolderInstaller::make_staging() {
  // A program run from its build tree has no install folder: swapping the build tree for a
  // package would throw the build away.
  std::error_code probe;
  if (std::filesystem::exists(install_folder_ / kBuildTreeMarker, probe)) {
    return make_error(install_folder_.string() +
                      " is a build tree, not an install folder: updates are not installed there");
  }
  const auto pattern = install_folder_.parent_path() /
                       ("." + install_folder_.filename().string() + ".update-XXXXXX");
  std::string name = pattern.string();
  if (::mkdtemp(name.data()) == nullptr) {
    return make_error("cannot make a staging folder beside " + install_folder_.string() + ": " +
                      errno_text(errno));
  }
  return std::filesystem::path(name);
}

std::optional<ReplaceFailure> FolderInstaller::replace(const std::filesystem::path& staging) {
  std::error_code error;
  std::vector<std::filesystem::path> folders;
  for (const auto& entry : std::filesystem::directory_iterator(staging, error)) {
    folders.push_back(entry.path());
  }
  if (error || folders.size() != 1 || !std::filesystem::is_directory(folders.front()) ||
      std::filesystem::is_symlink(folders.front())) {
    discard(staging);
    return ReplaceFailure{"the package does not hold exactly one folder", std::nullopt};
  }
  const auto backup = staging / kBackupName;
  if (folders.front() == backup) {
    discard(staging);
    return ReplaceFailure{"the package's folder has the backup's name", std::nullopt};
  }

  if (::rename(install_folder_.c_str(), backup.c_str()) != 0) {
    const int saved = errno;
    discard(staging);
    return ReplaceFailure{
        "cannot move " + install_folder_.string() + " aside: " + errno_text(saved), std::nullopt};
  }
  if (::rename(folders.front().c_str(), install_folder_.c_str()) != 0) {
    const int saved = errno;
    const std::string reason =
        "cannot move the new bundle to " + install_folder_.string() + ": " + errno_text(saved);
    if (::rename(backup.c_str(), install_folder_.c_str()) != 0) {
      return ReplaceFailure{reason, backup};
    }
    discard(staging);
    return ReplaceFailure{reason, std::nullopt};
  }
  discard(staging);
  return std::nullopt;
}

void FolderInstaller::discard(const std::filesystem::path& staging) {
  std::error_code ignored;
  std::filesystem::remove_all(staging, ignored);
}

}  // namespace tavrinel::platform
