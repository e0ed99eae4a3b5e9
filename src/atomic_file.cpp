#include "src/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

namespace tavrinel {
namespace {

constexpr std::size_t kWritePiece = 64 * 1024;

// Closes the descriptor when the holder goes.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) {
      ::close(fd_);
    }
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Closes now and reports the failure of the close, which is where some file systems report
  // a failed write.
  int close_now() {
    const int result = ::close(fd_);
    fd_ = -1;
    return result;
  }

 private:
  int fd_;
};

Error failure(std::string_view step, const std::filesystem::path& path, int error_number) {
  return make_error(std::string(step) + " " + path.string() + ": " + std::strerror(error_number));
}

bool write_all(int fd, std::span<const std::uint8_t> bytes, const WriteProbe& probe) {
  std::size_t written = 0;
  while (written < bytes.size()) {
    const std::size_t piece = std::min(kWritePiece, bytes.size() - written);
    const ssize_t n = ::write(fd, bytes.data() + written, piece);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return false;
    }
    written += static_cast<std::size_t>(n);
    if (probe) {
      probe(written);
    }
  }
  return true;
}

// Makes the rename itself durable.
void sync_folder(const std::filesystem::path& folder) {
  Fd dir(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.valid()) {
    ::fsync(dir.get());
  }
}

}  // namespace

std::filesystem::path temporary_file_for(const std::filesystem::path& path) {
  std::filesystem::path temp = path;
  temp += ".tmp";
  return temp;
}

std::string FileContent::error_text() const {
  return std::strerror(error_number);
}

Result<void> write_file_atomically(const std::filesystem::path& path,
                                   std::span<const std::uint8_t> bytes, mode_t mode, ModeRule rule,
                                   const WriteProbe& probe) {
  const std::filesystem::path folder = path.parent_path();
  if (!folder.empty()) {
    std::error_code ignored;
    std::filesystem::create_directories(folder, ignored);
  }

  // One fixed name per target: saves of one file never overlap (their callers serialise them),
  // and a temporary file left by a killed writer is simply replaced by the next save.
  const std::filesystem::path temp = temporary_file_for(path);
  if (::unlink(temp.c_str()) != 0 && errno != ENOENT) {
    return failure("cannot remove", temp, errno);
  }
  Fd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!fd.valid()) {
    return failure("cannot create", temp, errno);
  }
  auto give_up = [&](std::string_view step, int error_number) {
    ::unlink(temp.c_str());
    return failure(step, temp, error_number);
  };
  if (rule == ModeRule::kExact && ::fchmod(fd.get(), mode) != 0) {
    return give_up("cannot set the permissions of", errno);
  }
  if (!write_all(fd.get(), bytes, probe)) {
    return give_up("cannot write", errno);
  }
  if (::fsync(fd.get()) != 0) {
    return give_up("cannot flush", errno);
  }
  if (fd.close_now() != 0) {
    return give_up("cannot close", errno);
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    const int error_number = errno;
    ::unlink(temp.c_str());
    return failure("cannot replace", path, error_number);
  }
  sync_folder(folder);
  return {};
}

FileContent read_whole_file(const std::filesystem::path& path, Links links) {
  FileContent content;
  int flags = O_RDONLY | O_CLOEXEC | O_NOCTTY;
  if (links == Links::kRefuse) {
    flags |= O_NOFOLLOW;
  }
  Fd fd(::open(path.c_str(), flags));
  if (!fd.valid()) {
    content.error_number = errno;
    return content;
  }
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) {
    content.error_number = errno;
    return content;
  }
  if (S_ISDIR(info.st_mode)) {
    content.error_number = EISDIR;
    return content;
  }
  if (!S_ISREG(info.st_mode)) {
    content.error_number = EINVAL;
    return content;
  }
  content.bytes.reserve(static_cast<std::size_t>(info.st_size));
  // The buffer may hold a secret (the key file); it is wiped on every way out.
  std::uint8_t buffer[16 * 1024];
  struct Wipe {
    std::uint8_t* bytes;
    std::size_t size;
    ~Wipe() { ::explicit_bzero(bytes, size); }
  } wipe{buffer, sizeof buffer};
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      content.error_number = errno;
      content.bytes.clear();
      return content;
    }
    if (n == 0) {
      break;
    }
    content.bytes.insert(content.bytes.end(), buffer, buffer + n);
  }
  return content;
}

}  // namespace tavrinel
