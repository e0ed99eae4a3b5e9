#pragma once

// Puts a new application bundle in place of the installed one. On this platform the bundle is the
// install folder: the new one is unpacked into a staging folder beside it and swapped in by
// exchanging the two folders' names, with the old one kept as a backup until the new program has
// reached its listener.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "src/result.h"

namespace tavrinel::platform {

struct ReplaceFailure {
  std::string reason;
  // Set when the old bundle could not be put back either: where it was left.
  std::optional<std::filesystem::path> old_bundle_left_at;
};

// The longest note an installer writes and reads.
inline constexpr std::size_t kNoteMaxBytes = 64 * 1024;

class BundleInstaller {
 public:
  virtual ~BundleInstaller() = default;
  // Whether an update may be installed here at all, by this user; asked before anything is
  // downloaded. The error says why not and where the program must live for updates.
  virtual Result<void> check_install_folder() = 0;
  // A new, empty staging folder on the same file system as the installed bundle.
  virtual Result<std::filesystem::path> make_staging() = 0;
  // Whether the one folder inside `staging` can take the installed bundle's place: it holds the
  // program at the same relative path, and the program runs on this machine: started with
  // "--version", it ends in time with status 0 and names `version`.
  virtual Result<void> check_new_bundle(const std::filesystem::path& staging,
                                        std::string_view version) = 0;
  // Checks the new bundle as above and swaps it in, with the note `write_note` left in `staging`;
  // the old bundle is kept until `roll_back` or the start of the new program. On failure the
  // installed bundle is restored when it can be, and the staging folder is removed unless the
  // old bundle was left in it.
  virtual std::optional<ReplaceFailure> replace(const std::filesystem::path& staging) = 0;
  // Puts the old bundle back in place of the one the last `replace` swapped in (its program could
  // not be started) and removes the new one. Without a swap of its own, it undoes the swap of
  // the earlier run whose note `read_note` found; the new bundle then stays beside the old one,
  // with the note, until `remove_leftovers`.
  virtual std::optional<ReplaceFailure> roll_back() = 0;
  // The note of the swap of `staging`, written and flushed to disk in it before `replace`, so
  // that no swap is ever without its note: the new program finds it at its start, beside the old
  // bundle. The swap makes it the one note beside the install folder. The text is the caller's,
  // at most `kNoteMaxBytes` long; a longer one is refused, since it could not be read back.
  virtual Result<void> write_note(const std::filesystem::path& staging, std::string_view text) = 0;
  // The newest note that an earlier run's swap left beside the install folder, if any. This
  // process holds it from then on, until it ends or the note goes; a note another running
  // process holds is not read. A note that is there but cannot be read whole is an error.
  virtual Result<std::optional<std::string>> read_note() = 0;
  // Replaces the text of the note `read_note` found, while it is still the one beside the
  // install folder.
  virtual Result<void> rewrite_note(std::string_view text) = 0;
  // Removes the note `read_note` found, with its staging folder: its swap never happened (the
  // install folder still holds the version it names as the one before the update), so the folder
  // holds nothing but a new bundle that was never installed.
  virtual void drop_note() = 0;
  // Removes the staging folders that earlier runs left, whatever their notes: called once the
  // running program has shown that it works by reaching its listener. An installation under way
  // in this process, and a folder another running process holds, keep theirs.
  virtual void remove_leftovers() = 0;
  // Removes a staging folder that will not be used, whatever its entries' modes.
  virtual void discard(const std::filesystem::path& staging) = 0;
};

}  // namespace tavrinel::platform
