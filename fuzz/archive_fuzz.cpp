// Update packages: a tar archive, gzip-compressed or not, from the network once its signature
// holds, but any signed package must still be safe to unpack. Nothing is created or changed
// outside the folder it is unpacked into; what it unpacks has no group or other write, no setuid,
// setgid or sticky bit, folders its owner can enter, and links that lead outside their top
// folder only when they lead nowhere. The folder itself is never replaced.

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>

#include "fuzz/fuzz_support.h"
#include "platform/archive/libarchive_unpacker.h"

using namespace tavrinel;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kSentinel = "not to be touched";

// One scratch folder for the whole process, in /dev/shm when that is writable, to keep the many
// small file operations in memory.
const fs::path& scratch() {
  static const fs::path folder = [] {
    const fs::path shm = "/dev/shm";
    const auto parent = ::access(shm.c_str(), W_OK) == 0 ? shm : fs::temp_directory_path();
    std::string pattern = (parent / "tavrinel-archive-fuzz-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      fuzz::fail("cannot make a temporary folder");
    }
    return fs::path(pattern);
  }();
  // Registered after folder is constructed, so at exit the handler runs before folder is destroyed
  // and can still read its path.
  static const bool removed_at_exit = [] {
    std::atexit([] {
      std::error_code ignored;
      fs::remove_all(folder, ignored);
    });
    return true;
  }();
  (void)removed_at_exit;
  return folder;
}

// A folder that cannot be opened gives an empty set, which then fails the caller's comparison
// instead of throwing.
std::set<std::string> names_in(const fs::path& folder) {
  std::set<std::string> names;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(folder, error)) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

// Uses lstat, so a link put in place of a folder or file is reported as a link and not as its
// target.
struct stat info_of(const fs::path& path) {
  struct stat info {};
  fuzz::check(::lstat(path.c_str(), &info) == 0, "an unpacked entry cannot be looked at");
  return info;
}

void check_unpacked(const fs::path& folder) {
  const auto root = fs::canonical(folder);
  // The iterator does not follow links to folders by default, so each link is visited as an entry
  // and the walk stays inside the folder.
  for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator();
       ++it) {
    const auto info = info_of(it->path());
    if (S_ISLNK(info.st_mode)) {
      std::error_code error;
      // exists follows the link, so one that leads nowhere gives false and is accepted.
      if (fs::exists(it->path(), error)) {
        // For folder/app/lib/x the top is root/app; an entry directly in the folder has the folder
        // itself as its top.
        const auto top =
            it.depth() == 0 ? root : root / *it->path().lexically_relative(folder).begin();
        const auto leads_to = fs::canonical(it->path(), error);
        // With top root/app, a target root/app/bin gives "bin" and passes, while root/other gives
        // "../other" and fails on its first part.
        const auto relative = leads_to.lexically_relative(top);
        fuzz::check(!error && !relative.empty() && *relative.begin() != "..",
                    "a symbolic link leads outside its top folder");
      }
      // Links skip the mode checks below: Linux reports their permissions as 0777, which would
      // fail the write test.
      continue;
    }
    fuzz::check((info.st_mode & (S_ISUID | S_ISGID | S_ISVTX | S_IWGRP | S_IWOTH)) == 0,
                "an unpacked entry kept group or other write or a special bit");
    fuzz::check(S_ISREG(info.st_mode) || S_ISDIR(info.st_mode),
                "something other than a file, folder or link was unpacked");
    if (S_ISDIR(info.st_mode)) {
      fuzz::check((info.st_mode & S_IRWXU) == S_IRWXU, "a folder does not let its owner in");
    }
  }
}

}  // namespace

// Each input starts from an emptied run folder holding in/folder, the target, and
// outside/sentinel, a file that must stay as it was. The checks around the target run whether or
// not unpacking succeeded.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto run = scratch() / "run";
  std::error_code ignored;
  fs::remove_all(run, ignored);
  const auto outside = run / "outside";
  const auto folder = run / "in" / "folder";
  fs::create_directories(outside);
  fs::create_directories(folder);
  std::ofstream(outside / "sentinel") << kSentinel;

  const auto unpacked = platform::LibarchiveUnpacker({.max_bytes = 64 << 20, .max_entries = 1'000})
                            .unpack(std::span(data, size), folder);

  fuzz::check(names_in(run) == std::set<std::string>{"in", "outside"},
              "something was created beside the folder's parent");
  fuzz::check(names_in(run / "in") == std::set<std::string>{"folder"},
              "something was created beside the folder");
  // Must come before the contents are walked, since check_unpacked resolves the folder and would
  // follow a link in its place.
  fuzz::check(S_ISDIR(info_of(folder).st_mode), "the folder was replaced");
  fuzz::check(names_in(outside) == std::set<std::string>{"sentinel"},
              "something was created in another folder");
  const auto sentinel = info_of(outside / "sentinel");
  std::ifstream file(outside / "sentinel");
  const std::string content((std::istreambuf_iterator<char>(file)),
                            std::istreambuf_iterator<char>());
  // The link count catches a hard link made to the sentinel, which would leave its content
  // unchanged.
  fuzz::check(S_ISREG(sentinel.st_mode) && sentinel.st_nlink == 1 && content == kSentinel,
              "a file outside the folder was changed or linked");
  // Only a successful unpacking is held to the rules for entries; a refused package may leave part
  // of its contents behind.
  if (unpacked) {
    check_unpacked(folder);
  }
  return 0;
}
