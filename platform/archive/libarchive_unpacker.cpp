#include "platform/archive/libarchive_unpacker.h"

#include <archive.h>
#include <archive_entry.h>

#include <sys/stat.h>

#include <deque>
#include <memory>
#include <optional>
#include <string>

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
  return make_error(std::string(what) + ": " + (text != nullptr ? text : "unknown error"));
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
      return make_error("cannot unpack " + it->path().lexically_relative(root).string() +
                        ": the symbolic link leads outside the package (" +
                        fs::read_symlink(it->path(), ignored).string() + ")");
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
  std::unique_ptr<archive, ReadDeleter> reader(archive_read_new());
  std::unique_ptr<archive, WriteDeleter> writer(archive_write_disk_new());
  if (!reader || !writer) {
    return make_error("out of memory");
  }
  archive_read_support_filter_gzip(reader.get());
  archive_read_support_format_tar(reader.get());
  // Every entry is rooted in the target folder, which makes its path absolute; so absolute
  // entry names are refused below, before rooting, in place of
  // ARCHIVE_EXTRACT_SECURE_NOABSOLUTEPATHS. The folder is taken without symbolic links, so the
  // symbolic-link check only ever refuses links that the archive itself made. The modes are
  // those of the entries once cut down below, whatever the process's umask.
  archive_write_disk_set_options(writer.get(), ARCHIVE_EXTRACT_SECURE_NODOTDOT |
                                                   ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                                   ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_TIME);
  std::error_code error;
  const auto root = std::filesystem::canonical(folder, error);
  if (error) {
    return make_error("cannot unpack into " + folder.string() + ": " + error.message());
  }
  if (archive_read_open_memory(reader.get(), data.data(), data.size()) != ARCHIVE_OK) {
    return archive_error(reader.get(), "cannot read the archive");
  }

  for (;;) {
    archive_entry* entry = nullptr;
    const int status = archive_read_next_header(reader.get(), &entry);
    if (status == ARCHIVE_EOF) {
      break;
    }
    if (status < ARCHIVE_WARN) {
      return archive_error(reader.get(), "cannot read the archive");
    }
    const char* name = archive_entry_pathname(entry);
    if (name == nullptr) {
      return make_error("cannot read the archive: an entry has no name");
    }
    const std::string relative(name);
    if (relative.empty() || relative.front() == '/') {
      return make_error("cannot unpack " + relative + ": the path is absolute");
    }
    const auto type = archive_entry_filetype(entry);
    const bool hard_link = archive_entry_hardlink(entry) != nullptr;
    if (!hard_link && type != AE_IFREG && type != AE_IFDIR && type != AE_IFLNK) {
      return make_error("cannot unpack " + relative +
                        ": a package holds only files, folders and symbolic links");
    }
    const auto mode = archive_entry_perm(entry) & kKeptModeBits;
    archive_entry_set_perm(entry, type == AE_IFDIR ? mode | kFolderOwnerBits : mode);
    archive_entry_set_pathname(entry, (root / relative).c_str());
    if (const char* link = archive_entry_hardlink(entry); link != nullptr) {
      const std::string target(link);
      if (target.empty() || target.front() == '/') {
        return make_error("cannot unpack " + relative + ": the link target is absolute");
      }
      archive_entry_set_hardlink(entry, (root / target).c_str());
    }
    if (archive_write_header(writer.get(), entry) < ARCHIVE_WARN) {
      return archive_error(writer.get(), "cannot unpack " + relative);
    }
    const void* block = nullptr;
    std::size_t size = 0;
    la_int64_t offset = 0;
    for (;;) {
      const int read = archive_read_data_block(reader.get(), &block, &size, &offset);
      if (read == ARCHIVE_EOF) {
        break;
      }
      if (read < ARCHIVE_WARN) {
        return archive_error(reader.get(), "cannot read the archive");
      }
      if (archive_write_data_block(writer.get(), block, size, offset) < ARCHIVE_WARN) {
        return archive_error(writer.get(), "cannot unpack " + relative);
      }
    }
    if (archive_write_finish_entry(writer.get()) < ARCHIVE_WARN) {
      return archive_error(writer.get(), "cannot unpack " + relative);
    }
  }
  if (archive_write_close(writer.get()) != ARCHIVE_OK) {
    return archive_error(writer.get(), "cannot finish unpacking");
  }
  return check_links_stay_inside(root);
}

}  // namespace tavrinel::platform
