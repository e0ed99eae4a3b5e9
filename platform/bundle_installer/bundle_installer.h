#pragma once

// Puts a new application bundle in place of the installed one. On this platform the bundle is the
// install folder: the new one is unpacked into a staging folder beside it and swapped in by
// renaming, with the old one kept as a backup until the swap has succeeded.

#include <filesystem>
#include <optional>
#include <string>

#include "src/result.h"

namespace tavrinel::platform {

struct ReplaceFailure {
  std::string reason;
  // Set when the old bundle could not be put back either: where it was left.
  std::optional<std::filesystem::path> old_bundle_left_at;
};

class BundleInstaller {
 public:
  virtual ~BundleInstaller() = default;
  // A new, empty staging folder on the same file system as the installed bundle.
  virtual Result<std::filesystem::path> make_staging() = 0;
  // Takes the one folder inside `staging` as the new bundle and swaps it in; the staging folder
  // and the backup are gone afterwards. On failure the installed bundle is restored when it can
  // be, and the staging folder is removed unless the old bundle was left in it.
  virtual std::optional<ReplaceFailure> replace(const std::filesystem::path& staging) = 0;
  // Removes a staging folder that will not be used.
  virtual void discard(const std::filesystem::path& staging) = 0;
};

}  // namespace tavrinel::platform
