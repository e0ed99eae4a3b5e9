#include "platform/bundle_installer/folder_installer.h"

#include <elf.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <system_error>
#include <vector>

namespace tavrinel::platform {
namespace {

namespace fs = std::filesystem;

constexpr const char* kBackupName = "previous";
constexpr const char* kRolledBackName = "not-started";
constexpr const char* kStagingInfix = ".update-";
// CMake writes this file at the top of every build tree.
constexpr const char* kBuildTreeMarker = "CMakeCache.txt";
// A marker is one short line; anything longer is not one.
constexpr std::size_t kMarkerMaxBytes = 256;

#if defined(__x86_64__)
constexpr std::uint16_t kThisMachine = EM_X86_64;
constexpr const char* kThisMachineName = "x86_64";
#elif defined(__aarch64__)
constexpr std::uint16_t kThisMachine = EM_AARCH64;
constexpr const char* kThisMachineName = "aarch64";
#else
#error "updates know the ELF machine of x86_64 and aarch64 only"
#endif

std::string errno_text(int error) {
  return std::error_code(error, std::generic_category()).message();
}

bool is_plain(const fs::path& path, fs::file_type type) {
  std::error_code error;
  return fs::symlink_status(path, error).type() == type && !error;
}

// Whether `folder` carries a marker file that holds exactly `text`, with or without a final line
// break.
bool holds_marker(const fs::path& folder, const InstallLayout& layout) {
  const auto path = folder / layout.marker_name;
  if (!is_plain(path, fs::file_type::regular)) {
    return false;
  }
  std::ifstream file(path, std::ios::binary);
  std::string content(kMarkerMaxBytes + 1, '\0');
  file.read(content.data(), static_cast<std::streamsize>(content.size()));
  content.resize(static_cast<std::size_t>(file.gcount()));
  if (content.ends_with('\n')) {
    content.pop_back();
  }
  return content == layout.marker_text;
}

// Whether the file starts with the ELF header of a program for this machine: 64-bit,
// little-endian, an executable or a position-independent executable.
bool is_program_for_this_machine(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  Elf64_Ehdr header{};
  if (!file.read(reinterpret_cast<char*>(&header), sizeof header)) {
    return false;
  }
  return std::memcmp(header.e_ident, ELFMAG, SELFMAG) == 0 &&
         header.e_ident[EI_CLASS] == ELFCLASS64 && header.e_ident[EI_DATA] == ELFDATA2LSB &&
         (header.e_type == ET_EXEC || header.e_type == ET_DYN) && header.e_machine == kThisMachine;
}

// Gives the owner every right on each folder below and including `folder`, so that a folder an
// archive left without them can still be emptied. Symbolic links are not followed.
void make_removable(const fs::path& folder) {
  struct stat info {};
  if (::lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
    return;
  }
  if ((info.st_mode & S_IRWXU) != S_IRWXU) {
    ::chmod(folder.c_str(), (info.st_mode & 07777) | S_IRWXU);
  }
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(folder, error)) {
    make_removable(entry.path());
  }
}

}  // namespace

FolderInstaller::FolderInstaller(InstallLayout layout) : layout_(std::move(layout)) {
  while (!layout_.folder.empty() && !layout_.folder.has_filename()) {
    layout_.folder = layout_.folder.parent_path();
  }
}

Result<void> FolderInstaller::check_install_folder() {
  const auto& folder = layout_.folder;
  // A program run from its build tree has no install folder: swapping the build tree for a
  // package would throw the build away.
  std::error_code probe;
  if (fs::exists(folder / kBuildTreeMarker, probe)) {
    return make_error(folder.string() +
                      " is a build tree, not an install folder: updates are not installed there");
  }
  if (!holds_marker(folder, layout_)) {
    return make_error(
        "Updates are installed only into the folder of a release package, which "
        "holds " +
        layout_.marker_name + " beside the program; " + folder.string() +
        " is not one. Run the helper from the folder its release package unpacks "
        "to.");
  }
  return {};
}

Result<fs::path> FolderInstaller::make_staging() {
  if (auto allowed = check_install_folder(); !allowed) {
    return allowed.error();
  }
  const auto& folder = layout_.folder;
  const auto pattern =
      folder.parent_path() / ("." + folder.filename().string() + kStagingInfix + "XXXXXX");
  std::string name = pattern.string();
  if (::mkdtemp(name.data()) == nullptr) {
    return make_error("cannot make a staging folder beside " + folder.string() + ": " +
                      errno_text(errno));
  }
  return fs::path(name);
}

Result<fs::path> FolderInstaller::new_bundle(const fs::path& staging) const {
  std::error_code error;
  std::vector<fs::path> entries;
  for (const auto& entry : fs::directory_iterator(staging, error)) {
    entries.push_back(entry.path());
  }
  if (error || entries.size() != 1 || !is_plain(entries.front(), fs::file_type::directory)) {
    return make_error("the package does not hold exactly one folder");
  }
  const auto& bundle = entries.front();
  if (bundle.filename() == kBackupName) {
    return make_error("the package's folder has the backup's name");
  }
  if (!holds_marker(bundle, layout_)) {
    return make_error("the package's folder has no " + layout_.marker_name +
                      " for this program and platform");
  }
  const auto program = bundle / layout_.program;
  const auto shown = layout_.program.string();
  if (!is_plain(program, fs::file_type::regular)) {
    return make_error("the package holds no program at " + shown);
  }
  struct stat info {};
  if (::lstat(program.c_str(), &info) != 0 || (info.st_mode & S_IXUSR) == 0) {
    return make_error("the package's program " + shown + " is not executable");
  }
  if (!is_program_for_this_machine(program)) {
    return make_error("the package's program " + shown + " is not a program for this machine (" +
                      kThisMachineName + ")");
  }
  return bundle;
}

Result<void> FolderInstaller::check_new_bundle(const fs::path& staging) {
  auto bundle = new_bundle(staging);
  if (!bundle) {
    return bundle.error();
  }
  return {};
}

std::optional<ReplaceFailure> FolderInstaller::replace(const fs::path& staging) {
  std::lock_guard lock(mutex_);
  const auto bundle = new_bundle(staging);
  if (!bundle) {
    discard(staging);
    return ReplaceFailure{bundle.error().message, std::nullopt};
  }
  const auto& folder = layout_.folder;
  const auto backup = staging / kBackupName;
  if (::rename(folder.c_str(), backup.c_str()) != 0) {
    const int saved = errno;
    discard(staging);
    return ReplaceFailure{"cannot move " + folder.string() + " aside: " + errno_text(saved),
                          std::nullopt};
  }
  if (::rename(bundle->c_str(), folder.c_str()) != 0) {
    const int saved = errno;
    const std::string reason =
        "cannot move the new bundle to " + folder.string() + ": " + errno_text(saved);
    if (::rename(backup.c_str(), folder.c_str()) != 0) {
      return ReplaceFailure{reason, backup};
    }
    discard(staging);
    return ReplaceFailure{reason, std::nullopt};
  }
  swapped_ = staging;
  return std::nullopt;
}

std::optional<ReplaceFailure> FolderInstaller::roll_back() {
  std::lock_guard lock(mutex_);
  if (!swapped_) {
    return ReplaceFailure{"no bundle was swapped in", std::nullopt};
  }
  const auto staging = *swapped_;
  swapped_.reset();
  const auto& folder = layout_.folder;
  const auto backup = staging / kBackupName;
  const auto rolled_back = staging / kRolledBackName;
  if (::rename(folder.c_str(), rolled_back.c_str()) != 0) {
    const int saved = errno;
    return ReplaceFailure{"cannot move the new bundle aside: " + errno_text(saved), backup};
  }
  if (::rename(backup.c_str(), folder.c_str()) != 0) {
    const int saved = errno;
    const std::string reason =
        "cannot move the previous bundle back to " + folder.string() + ": " + errno_text(saved);
    ::rename(rolled_back.c_str(), folder.c_str());
    return ReplaceFailure{reason, backup};
  }
  discard(staging);
  return std::nullopt;
}

void FolderInstaller::discard(const fs::path& staging) {
  make_removable(staging);
  std::error_code ignored;
  fs::remove_all(staging, ignored);
}

void FolderInstaller::remove_leftovers() {
  if (!check_install_folder()) {
    return;
  }
  const auto& folder = layout_.folder;
  const std::string prefix = "." + folder.filename().string() + kStagingInfix;
  std::error_code error;
  std::vector<fs::path> leftovers;
  for (const auto& entry : fs::directory_iterator(folder.parent_path(), error)) {
    const auto name = entry.path().filename().string();
    // mkdtemp's six characters follow the prefix.
    if (name.size() == prefix.size() + 6 && name.starts_with(prefix) &&
        is_plain(entry.path(), fs::file_type::directory)) {
      leftovers.push_back(entry.path());
    }
  }
  for (const auto& leftover : leftovers) {
    discard(leftover);
  }
}

}  // namespace tavrinel::platform
