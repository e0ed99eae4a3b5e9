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

namespace {

// Opens a regular file for reading. The open never waits: O_NONBLOCK keeps a FIFO without a
// writer (or a device) from blocking it, and only a regular file is kept.
int open_regular(const std::filesystem::path& path, Links links, FileContent& content,
                 struct stat& info) {
  int flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
  if (links == Links::kRefuse) {
    flags |= O_NOFOLLOW;
  }
  const int fd = ::open(path.c_str(), flags);
  if (fd < 0) {
    content.error_number = errno;
    return -1;
  }
  int refusal = 0;
  if (::fstat(fd, &info) != 0) {
    refusal = errno;
  } else if (S_ISDIR(info.st_mode)) {
    refusal = EISDIR;
  } else if (!S_ISREG(info.st_mode)) {
    refusal = EINVAL;
  }
  if (refusal != 0) {
    ::close(fd);
    content.error_number = refusal;
    return -1;
  }
  return fd;
}

// Reads from `offset` to the end of the file or until `max_bytes` bytes are read.
void read_from(int fd, off_t offset, std::size_t max_bytes, FileContent& content) {
  // The buffer may hold a secret (the key file); it is wiped on every way out.
  std::uint8_t buffer[16 * 1024];
  struct Wipe {
    std::uint8_t* bytes;
    std::size_t size;
    ~Wipe() { ::explicit_bzero(bytes, size); }
  } wipe{buffer, sizeof buffer};
  while (content.bytes.size() < max_bytes) {
    const std::size_t wanted = std::min(sizeof buffer, max_bytes - content.bytes.size());
    const ssize_t n = ::pread(fd, buffer, wanted, offset);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      content.error_number = errno;
      if (!content.bytes.empty()) {
        ::explicit_bzero(content.bytes.data(), content.bytes.size());
      }
      content.bytes.clear();
      return;
    }
    if (n == 0) {
      return;
    }
    content.bytes.insert(content.bytes.end(), buffer, buffer + n);
    offset += n;
  }
}

}  // namespace

FileContent read_whole_file(const std::filesystem::path& path, Links links, std::size_t max_bytes) {
  FileContent content;
  struct stat info {};
  Fd fd(open_regular(path, links, content, info));
  if (!fd.valid()) {
    return content;
  }
  content.bytes.reserve(std::min(static_cast<std::size_t>(info.st_size), max_bytes));
  read_from(fd.get(), 0, max_bytes, content);
  return content;
}

FileContent read_file_tail(const std::filesystem::path& path, std::size_t max_bytes, Links links) {
  FileContent content;
  struct stat info {};
  Fd fd(open_regular(path, links, content, info));
  if (!fd.valid()) {
    return content;
  }
  const auto size = static_cast<std::size_t>(info.st_size);
  const std::size_t start = size > max_bytes ? size - max_bytes : 0;
  content.bytes.reserve(size - start);
  read_from(fd.get(), static_cast<off_t>(start), max_bytes, content);
  return content;
}

}  // namespace tavrinel
