#pragma once

// Unpacking with libarchive, with its secure-extraction flags (no "..", no absolute paths, no
// writing through symbolic links), times kept, owners not. Modes lose group and other write and
// the setuid, setgid and sticky bits, and a folder always lets its owner in; only files, folders
// and symbolic links are unpacked, and a symbolic link that leads outside the top folder that
// holds it fails the unpacking. The archive is read through once before anything is written, to
// check every entry's name and kind and the limits; every write, and a sync of the file system
// that holds them, must then succeed, so that a disk that fills up fails the unpacking.

#include "platform/archive/archive.h"

namespace tavrinel::platform {

class LibarchiveUnpacker final : public ArchiveUnpacker {
 public:
  explicit LibarchiveUnpacker(UnpackLimits limits) : limits_(limits) {}

  Result<void> unpack(std::span<const std::uint8_t> archive,
                      const std::filesystem::path& folder) override;

 private:
  UnpackLimits limits_;
};

}  // namespace tavrinel::platform
