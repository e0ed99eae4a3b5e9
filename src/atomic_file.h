#pragma once

// Whole-file reads and crash-safe whole-file writes for the helper's own small files (the device
// file and the identity key file).

#include "src/result.h"

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <vector>

namespace tavrinel {

enum class ModeRule {
  kLessUmask,  // the mode less the process's file-creation mask, as a plain create would give
  kExact,      // exactly the mode, whatever the mask (private files)
};

// Called after each piece of the new content reaches the temporary file, with the bytes written
// so far. Lets a test stop a writer in the middle of a save.
using WriteProbe = std::function<void(std::size_t written)>;

// Replaces the file at `path` so that it holds either its old content or the whole new one,
// whatever happens to the process or the machine meanwhile: the bytes go to a fresh temporary
// file beside it (created without following links), are flushed to disk and renamed over `path`.
// Creates missing parent folders. Never follows a link at `path`: the link itself is replaced.
Result<void> write_file_atomically(const std::filesystem::path& path,
                                   std::span<const std::uint8_t> bytes, mode_t mode,
                                   ModeRule rule = ModeRule::kLessUmask,
                                   const WriteProbe& probe = {});

// The temporary file that a save of `path` writes before renaming it: "<path>.tmp".
std::filesystem::path temporary_file_for(const std::filesystem::path& path);

enum class Links { kFollow, kRefuse };

struct FileContent {
  std::vector<std::uint8_t> bytes;
  int error_number = 0;  // 0 when read; the errno of the failing step otherwise (ENOENT: missing)

  bool ok() const { return error_number == 0; }
  std::string error_text() const;
};

inline constexpr std::size_t kNoReadLimit = static_cast<std::size_t>(-1);

// Reads a regular file whole, or its first `max_bytes` bytes when it is longer. Anything else at
// `path` is refused without waiting for it: a folder (EISDIR), a FIFO, socket or device (EINVAL).
// With Links::kRefuse a symbolic link at `path` is not read (ELOOP).
FileContent read_whole_file(const std::filesystem::path& path, Links links = Links::kFollow,
                            std::size_t max_bytes = kNoReadLimit);

// Reads the last `max_bytes` bytes of a regular file (all of a shorter one), refusing what
// read_whole_file refuses.
FileContent read_file_tail(const std::filesystem::path& path, std::size_t max_bytes,
                           Links links = Links::kFollow);

}  // namespace tavrinel
