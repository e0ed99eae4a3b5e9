#include "platform/archive/libarchive_unpacker.h"

#include <archive.h>
#include <archive_entry.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

#include "platform/process/descriptor.h"
#include "src/utf8_text.h"

namespace tavrinel::platform {
namespace {

struct ReadDeleter {
  void operator()(archive* a) const { archive_read_free(a); }
};
struct WriteDeleter {
  void operator()(archive* a) const { archive_write_free(a); }
};

namespace fs = std::filesystem;

// No group or other write, no setuid, setgid or sticky bit; a folder always lets its owner in, so
// that whatever is unpacked can be removed again.
constexpr mode_t kKeptModeBits = 0755;
constexpr mode_t kFolderOwnerBits = 0700;
// As many symbolic links as the kernel follows in one path.
constexpr int kMaxLinkHops = 40;

Error archive_error(archive* a, std::string_view what) {
  const char* text = archive_error_string(a);
  return make_error(std::string(what) + ": " +
                    escape_control_characters(text != nullptr ? text : "unknown error"));
}

std::string errno_text(int error) {
  return std::error_code(error, std::generic_category()).message();
}

bool disk_full(int error) {
  return error == ENOSPC || error == EDQUOT;
}

// A write that did not complete. A full disk says so first, whatever libarchive made of it.
Error write_error(archive* writer, std::string_view shown) {
  if (const int error = archive_errno(writer); disk_full(error)) {
    return make_error("the disk is full: " + std::string(shown) + " could not be written (" +
                      errno_text(error) + ")");
  }
  return archive_error(writer, "cannot unpack " + std::string(shown));
}

// A reader of the archive held in memory, for one pass over it.
Result<std::unique_ptr<archive, ReadDeleter>> open_archive(std::span<const std::uint8_t> data) {
  std::unique_ptr<archive, ReadDeleter> reader(archive_read_new());
  if (!reader) {
    return make_error("out of memory");
  }
  archive_read_support_filter_gzip(reader.get());
  archive_read_support_format_tar(reader.get());
  if (archive_read_open_memory(reader.get(), data.data(), data.size()) != ARCHIVE_OK) {
    return archive_error(reader.get(), "cannot read the archive");
  }
  return reader;
}

// The next entry's header; nothing at the end of the archive.
Result<archive_entry*> next_entry(archive* reader) {
  archive_entry* entry = nullptr;
  const int status = archive_read_next_header(reader, &entry);
  if (status == ARCHIVE_EOF) {
    return static_cast<archive_entry*>(nullptr);
  }
  if (status < ARCHIVE_WARN) {
    return archive_error(reader, "cannot read the archive");
  }
  if (archive_entry_pathname(entry) == nullptr) {
    return make_error("cannot read the archive: an entry has no name");
  }
  return entry;
}

// How many names deep `relative` lies below the folder: 0 for the folder itself ("." or "./"),
// 1 for a top folder. Nothing when a name is "..".
std::optional<int> depth_of(const fs::path& relative) {
  int depth = 0;
  for (const auto& part : relative) {
    if (part == "..") {
      return std::nullopt;
    }
    if (!part.empty() && part != ".") {
      ++depth;
    }
  }
  return depth;
}

// What every entry must be, checked before anything is written and again right before it is:
// rooted in the folder, never the folder itself nor a top folder unless it is a folder, and a
// file, folder or symbolic link.
Result<void> check_entry(archive_entry* entry) {
  const std::string relative(archive_entry_pathname(entry));
  const auto shown = escape_control_characters(relative);
  if (relative.empty() || relative.front() == '/') {
    return make_error("cannot unpack " + shown + ": the path is absolute");
  }
  const auto depth = depth_of(relative);
  if (!depth) {
    return make_error("cannot unpack " + shown + ": the path contains \"..\"");
  }
  const auto type = archive_entry_filetype(entry);
  const char* hard_link = archive_entry_hardlink(entry);
  if (hard_link == nullptr && type != AE_IFREG && type != AE_IFDIR && type != AE_IFLNK) {
    return make_error("cannot unpack " + shown +
                      ": a package holds only files, folders and symbolic links");
  }
  const bool folder = hard_link == nullptr && type == AE_IFDIR;
  if (*depth == 0 && !folder) {
    return make_error("cannot unpack " + shown +
                      ": it would replace the folder the package is unpacked into");
  }
  if (*depth == 1 && !folder) {
    return make_error("cannot unpack " + shown +
                      ": only a folder may stand at the top of a package");
  }
  if (hard_link != nullptr) {
    const std::string target(hard_link);
    if (target.empty() || target.front() == '/') {
      return make_error("cannot unpack " + shown + ": the link target is absolute");
    }
    if (!depth_of(target)) {
      return make_error("cannot unpack " + shown + ": the link target contains \"..\"");
    }
  }
  return {};
}

// Reads the archive through without writing anything: every entry must pass `check_entry`, and
// the archive must stay within the limits.
Result<void> check_archive(std::span<const std::uint8_t> data, const UnpackLimits& limits) {
  auto reader = open_archive(data);
  if (!reader) {
    return reader.error();
  }
  std::size_t entries = 0;
  std::uint64_t bytes = 0;
  for (;;) {
    auto entry = next_entry(reader->get());
    if (!entry) {
      return entry.error();
    }
    if (*entry == nullptr) {
      return {};
    }
    if (auto checked = check_entry(*entry); !checked) {
      return checked;
    }
    if (++entries > limits.max_entries) {
      return make_error("the package holds more than " + std::to_string(limits.max_entries) +
                        " entries");
    }
    const auto size = archive_entry_size_is_set(*entry) != 0 ? archive_entry_size(*entry) : 0;
    if (size < 0 || static_cast<std::uint64_t>(size) > limits.max_bytes - bytes) {
      return make_error("the package unpacks to more than " + std::to_string(limits.max_bytes) +
                        " bytes");
    }
    bytes += static_cast<std::uint64_t>(size);
  }
}

// Where `path` (absolute) leads, component by component as the kernel resolves it, following
// each symbolic link on the way; a component that does not exist is taken as it stands. Nothing
// when the links loop.
std::optional<fs::path> resolve(const fs::path& path) {
  const auto start = path.relative_path();
  std::deque<fs::path> todo(start.begin(), start.end());
  fs::path done = "/";
  int hops = 0;
  while (!todo.empty()) {
    const fs::path part = std::move(todo.front());
    todo.pop_front();
    if (part.empty() || part == ".") {
      continue;
    }
    if (part == "..") {
      done = done.parent_path();
      continue;
    }
    const auto next = done / part;
    struct stat info {};
    if (::lstat(next.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) {
      done = next;
      continue;
    }
    if (++hops > kMaxLinkHops) {
      return std::nullopt;
    }
    std::error_code error;
    const auto target = fs::read_symlink(next, error);
    if (error) {
      return std::nullopt;
    }
    const auto parts = target.relative_path();
    todo.insert(todo.begin(), parts.begin(), parts.end());
    if (target.is_absolute()) {
      done = "/";
    }
  }
  return done;
}

bool inside(const fs::path& path, const fs::path& root) {
  const auto relative = path.lexically_relative(root);
  return !relative.empty() && *relative.begin() != "..";
}

// Every symbolic link below `root` must lead, also through other links, to a place inside the
// top folder that holds it: a package's folder is moved on its own, so a link that leaves it
// would lead elsewhere once it is in place.
Result<void> check_links_stay_inside(const fs::path& root) {
  std::error_code error;
  for (auto it = fs::recursive_directory_iterator(root, error);
       !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
    if (!it->is_symlink(error)) {
      continue;
    }
    const auto top = it.depth() == 0 ? root : root / *it->path().lexically_relative(root).begin();
    const auto leads_to = resolve(it->path());
    if (!leads_to || !inside(*leads_to, top)) {
      std::error_code ignored;
      return make_error("cannot unpack " +
                        escape_control_characters(it->path().lexically_relative(root).string()) +
                        ": the symbolic link leads outside the package (" +
                        escape_control_characters(fs::read_symlink(it->path(), ignored).string()) +
                        ")");
    }
  }
  if (error) {
    return make_error("cannot check the unpacked package: " + error.message());
  }
  return {};
}

}  // namespace

Result<void> LibarchiveUnpacker::unpack(std::span<const std::uint8_t> data,
                                        const std::filesystem::path& folder) {
  if (auto checked = check_archive(data, limits_); !checked) {
    return checked;
  }
  auto reader = open_archive(data);
  if (!reader) {
    return reader.error();
  }
  std::unique_ptr<archive, WriteDeleter> writer(archive_write_disk_new());
  if (!writer) {
    return make_error("out of memory");
  }
  // Every entry is rooted in the target folder, which makes its path absolute; so absolute
  // entry names are refused by `check_entry`, before rooting, in place of
  // ARCHIVE_EXTRACT_SECURE_NOABSOLUTEPATHS. The folder is taken without symbolic links, so the
  // symbolic-link check only ever refuses links that the archive itself made. The modes are
  // those of the entries once cut down below, whatever the process's umask.
  archive_write_disk_set_options(writer.get(), ARCHIVE_EXTRACT_SECURE_NODOTDOT |
                                                   ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                                   ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_TIME);
  std::error_code error;
  const auto root = std::filesystem::canonical(folder, error);
  if (error) {
    return make_error("cannot unpack into " + escape_control_characters(folder.string()) + ": " +
                      error.message());
  }
  // Opened before the first write: the sync at the end reports every write-back error of the
  // file system since then.
  const Descriptor root_fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (root_fd.get() < 0) {
    return make_error("cannot unpack into " + escape_control_characters(root.string()) + ": " +
                      errno_text(errno));
  }

  for (;;) {
    auto next = next_entry(reader->get());
    if (!next) {
      return next.error();
    }
    archive_entry* entry = *next;
    if (entry == nullptr) {
      break;
    }
    if (auto checked = check_entry(entry); !checked) {
      return checked;
    }
    const std::string relative(archive_entry_pathname(entry));
    const auto shown = escape_control_characters(relative);
    const auto type = archive_entry_filetype(entry);
    const auto mode = archive_entry_perm(entry) & kKeptModeBits;
    archive_entry_set_perm(entry, type == AE_IFDIR ? mode | kFolderOwnerBits : mode);
    archive_entry_set_pathname(entry, (root / relative).c_str());
    if (const char* link = archive_entry_hardlink(entry); link != nullptr) {
      archive_entry_set_hardlink(entry, (root / std::string(link)).c_str());
    }
    // Anything short of complete success fails: libarchive reports a write that failed (a full
    // disk) as a mere warning and would then fill the rest of the file with zeros.
    if (archive_write_header(writer.get(), entry) != ARCHIVE_OK) {
      return write_error(writer.get(), shown);
    }
    const void* block = nullptr;
    std::size_t size = 0;
    la_int64_t offset = 0;
    for (;;) {
      const int read = archive_read_data_block(reader->get(), &block, &size, &offset);
      if (read == ARCHIVE_EOF) {
        break;
      }
      if (read < ARCHIVE_WARN) {
        return archive_error(reader->get(), "cannot read the archive");
      }
      if (archive_write_data_block(writer.get(), block, size, offset) != ARCHIVE_OK) {
        return write_error(writer.get(), shown);
      }
    }
    if (archive_write_finish_entry(writer.get()) != ARCHIVE_OK) {
      return write_error(writer.get(), shown);
    }
  }
  if (archive_write_close(writer.get()) != ARCHIVE_OK) {
    return write_error(writer.get(), "the package's folders");
  }
  if (::syncfs(root_fd.get()) != 0) {
    const int saved = errno;
    if (disk_full(saved)) {
      return make_error("the disk is full: the package could not be written (" + errno_text(saved) +
                        ")");
    }
    return make_error("cannot write the package to disk: " + errno_text(saved));
  }
  return check_links_stay_inside(root);
}

}  // namespace tavrinel::platform
