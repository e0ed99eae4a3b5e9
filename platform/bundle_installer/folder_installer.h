#pragma once

// The bundle installer for an install folder: an exchange of names with a backup (two renames
// where the file system has no exchange), restored on failure. Only a
// folder that carries the release package's marker file is an install folder: a program copied
// anywhere else (a folder of other programs, a build tree) is never updated, since the swap
// replaces the whole folder.

#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/bundle_installer/bundle_installer.h"
#include "platform/process/descriptor.h"

namespace tavrinel::platform {

struct InstallLayout {
  std::filesystem::path folder;   // the install folder
  std::filesystem::path program;  // the program, relative to the folder
  std::string marker_name;        // the marker file at the folder's root
  std::string marker_text;        // what the marker holds (a final line break is optional)
  // How long the new program may take to say its version and end.
  std::chrono::seconds version_limit{10};
};

class FolderInstaller final : public BundleInstaller {
 public:
  explicit FolderInstaller(InstallLayout layout);

  Result<void> check_install_folder() override;
  Result<std::filesystem::path> make_staging() override;
  Result<void> check_new_bundle(const std::filesystem::path& staging,
                                std::string_view version) override;
  std::optional<ReplaceFailure> replace(const std::filesystem::path& staging) override;
  std::optional<ReplaceFailure> roll_back() override;
  void discard(const std::filesystem::path& staging) override;
  Result<void> write_note(const std::filesystem::path& staging, std::string_view text) override;
  Result<std::optional<std::string>> read_note() override;
  Result<void> rewrite_note(std::string_view text) override;
  void drop_note() override;

  // Removes the staging folders that earlier runs left beside the install folder (the old bundle
  // of a swap whose new program, this one, works, or what a run that was stopped left), whatever
  // their notes, the note this process read first. It never takes a folder that a process holds
  // (one this or another process made and still uses, or a note another start has read), nor a
  // note that came after this process's `read_note` looked: that note waits for the new program
  // that a restart is starting. Does nothing outside an install folder.
  void remove_leftovers() override;

 private:
  Result<std::filesystem::path> new_bundle(const std::filesystem::path& staging) const;
  // With the lock held: the swap of `staging`, whose new bundle waits under the backup's name, by
  // moving the install folder aside and the new bundle in, where the file system cannot exchange
  // them.
  std::optional<ReplaceFailure> replace_by_renames(const std::filesystem::path& staging);
  // With the lock held: the staging folders beside the install folder that this process did
  // not make.
  std::vector<std::filesystem::path> leftovers() const;
  // With the lock held: removes a staging folder, whatever its entries' modes, and forgets it.
  void remove_staging(const std::filesystem::path& staging);
  Result<void> put_note(const std::filesystem::path& staging, std::string_view text);

  InstallLayout layout_;
  std::mutex mutex_;
  // The staging folders this process made and has not removed, each with this process's lock on
  // it: an installation under way, or one that left the old bundle in its staging folder. No
  // clean-up, of this process or another, takes them while the lock is held; it goes when the
  // process ends or execs.
  std::map<std::filesystem::path, Descriptor> own_;
  // The staging folder that holds the old bundle since this process's last swap.
  std::optional<std::filesystem::path> swapped_;
  // The staging folder of an earlier run's swap whose note `read_note` found.
  std::optional<std::filesystem::path> earlier_swap_;
  // The staging folder that holds the note beside the install folder, as far as this process
  // knows, and the lock on it while that note is the one `read_note` found.
  std::optional<std::filesystem::path> note_;
  Descriptor note_lock_;
  // The staging folders beside the install folder when `read_note` looked.
  std::set<std::filesystem::path> seen_;
};

}  // namespace tavrinel::platform
