#pragma once

// An unpacker for tests: writes a fixed bundle (one folder with the given files) for any archive,
// counts the archives it was given, and can be told to fail.

#include <atomic>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "platform/archive/archive.h"

namespace tavrinel::platform {

class FakeArchiveUnpacker final : public ArchiveUnpacker {
 public:
  explicit FakeArchiveUnpacker(std::map<std::string, std::string> files)
      : files_(std::move(files)) {}

  void fail_with(std::optional<std::string> text) {
    std::lock_guard lock(mutex_);
    failure_ = std::move(text);
  }
  int archives() const { return archives_; }

  Result<void> unpack(std::span<const std::uint8_t>, const std::filesystem::path& folder) override {
    ++archives_;
    {
      std::lock_guard lock(mutex_);
      if (failure_) {
        return make_error(*failure_);
      }
    }
    for (const auto& [name, content] : files_) {
      const auto path = folder / name;
      std::filesystem::create_directories(path.parent_path());
      std::ofstream(path, std::ios::binary) << content;
    }
    return {};
  }

 private:
  std::map<std::string, std::string> files_;
  std::mutex mutex_;
  std::optional<std::string> failure_;
  std::atomic<int> archives_{0};
};

}  // namespace tavrinel::platform
