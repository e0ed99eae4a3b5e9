#pragma once

// Unpacking of update packages: gzip-compressed tar archives held in memory.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>

#include "src/result.h"

namespace tavrinel::platform {

// What one archive may unpack to: beyond either bound it is refused before anything is written.
struct UnpackLimits {
  std::uint64_t max_bytes;  // the sum of the sizes of its files
  std::size_t max_entries;
};

class ArchiveUnpacker {
 public:
  virtual ~ArchiveUnpacker() = default;
  // Writes every entry of the archive below `folder`, which exists. Only folders stand at the
  // top of an archive. An entry that would land outside the folder (an absolute path, "..", or a
  // path through a symbolic link) or replace it or a top folder, a symbolic link that leads
  // outside the top folder that holds it, an archive beyond the limits, and any write that does
  // not complete (a full disk above all) fail the unpacking; what was written before stays for
  // the caller to remove.
  virtual Result<void> unpack(std::span<const std::uint8_t> archive,
                              const std::filesystem::path& folder) = 0;
};

}  // namespace tavrinel::platform
