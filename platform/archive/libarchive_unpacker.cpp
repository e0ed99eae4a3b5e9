#include "platform/archive/libarchive_unpacker.h"

#include <archive.h>
#include <archive_entry.h>

#include <memory>
#include <string>

namespace tavrinel::platform {
namespace {

struct ReadDeleter {
  void operator()(archive* a) const { archive_read_free(a); }
};
struct WriteDeleter {
  void operator()(archive* a) const { archive_write_free(a); }
};

Error archive_error(archive* a, std::string_view what) {
  const char* text = archive_error_string(a);
  return make_error(std::string(what) + ": " + (text != nullptr ? text : "unknown error"));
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
  // symbolic-link check only ever refuses links that the archive itself made.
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
  return {};
}

}  // namespace tavrinel::platform
