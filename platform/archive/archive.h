#pragma once

// Unpacking of update packages: gzip-compressed tar archives held in memory.

#include <cstdint>
#include <filesystem>
#include <span>

#include "src/result.h"

namespace tavrinel::platform {

class ArchiveUnpacker {
 public:
  virtual ~ArchiveUnpacker() = default;
  // Writes every entry of the archive below `folder`, which exists. An entry that would land
  // outside it (an absolute path, "..", or a path through a symbolic link), or a symbolic link
  // that leads outside the top folder that holds it, fails the unpacking; what was written before
  // stays for the caller to remove.
  virtual Result<void> unpack(std::span<const std::uint8_t> archive,
                              const std::filesystem::path& folder) = 0;
};

}  // namespace tavrinel::platform
