#pragma once

// Unpacking with libarchive, with its secure-extraction flags (no "..", no absolute paths, no
// writing through symbolic links), permissions and times kept, owners not.

#include "platform/archive/archive.h"

namespace tavrinel::platform {

class LibarchiveUnpacker final : public ArchiveUnpacker {
 public:
  Result<void> unpack(std::span<const std::uint8_t> archive,
                      const std::filesystem::path& folder) override;
};

}  // namespace tavrinel::platform
