#pragma once

// A private temporary folder for one test, with HOME and the XDG folders pointed into it so that
// nothing a test does can reach the real ones. Removed with everything in it afterwards.

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

namespace tavrinel::testing {

class TestDir {
 public:
  TestDir() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "tavrinel-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      throw std::runtime_error("mkdtemp failed");
    }
    root_ = pattern;
    ::setenv("HOME", (root_ / "home").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (root_ / "data").c_str(), 1);
    ::setenv("XDG_STATE_HOME", (root_ / "state").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (root_ / "cache").c_str(), 1);
  }
  ~TestDir() {
    std::error_code ignored;
    std::filesystem::permissions(root_, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ignored);
    std::filesystem::remove_all(root_, ignored);
  }
  TestDir(const TestDir&) = delete;
  TestDir& operator=(const TestDir&) = delete;

  const std::filesystem::path& path() const { return root_; }

 private:
  std::filesystem::path root_;
};

inline std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void write_text(const std::filesystem::path& path, std::string_view text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

// A FIFO at `path` with no process at its other end, and a guard for code that must not wait on
// it: while the code still waits after a minute, the guard opens the FIFO itself (which lets a
// blocked open go on) and `finish` then says so. Not a measure of time: the code under test
// either never waits or hangs.
class FifoAtPath {
 public:
  explicit FifoAtPath(std::filesystem::path path) : path_(std::move(path)) {
    std::filesystem::create_directories(path_.parent_path());
    if (::mkfifo(path_.c_str(), 0600) != 0) {
      throw std::runtime_error("mkfifo failed");
    }
    guard_ = std::thread([this] {
      std::unique_lock lock(mutex_);
      if (!done_changed_.wait_for(lock, std::chrono::minutes(1), [this] { return done_; })) {
        unblocked_ = true;
        held_open_ = ::open(path_.c_str(), O_RDWR | O_NONBLOCK);
      }
    });
  }
  ~FifoAtPath() { finish(); }
  FifoAtPath(const FifoAtPath&) = delete;
  FifoAtPath& operator=(const FifoAtPath&) = delete;

  // Stops the guard; true when the code under test had to be unblocked.
  bool finish() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    done_changed_.notify_all();
    if (guard_.joinable()) {
      guard_.join();
    }
    if (held_open_ >= 0) {
      ::close(held_open_);
      held_open_ = -1;
    }
    return unblocked_;
  }

 private:
  std::filesystem::path path_;
  std::mutex mutex_;
  std::condition_variable done_changed_;
  bool done_ = false;
  bool unblocked_ = false;
  int held_open_ = -1;
  std::thread guard_;
};

}  // namespace tavrinel::testing
