#include "platform/bundle_installer/folder_installer.h"

#include <elf.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <system_error>
#include <vector>

#include "platform/process/child.h"
#include "platform/process/descriptor.h"
#include "src/atomic_file.h"
#include "src/utf8_text.h"

namespace tavrinel::platform {
namespace {

namespace fs = std::filesystem;

constexpr const char* kBackupName = "previous";
constexpr const char* kRolledBackName = "not-started";
// The note the restart after a swap leaves beside the old bundle, in the swap's staging folder.
constexpr const char* kNoteName = "note";
// A note is a few hundred bytes; anything longer is not one.
constexpr std::size_t kNoteMaxBytes = 64 * 1024;
constexpr const char* kStagingInfix = ".update-";
// CMake writes this file at the top of every build tree.
constexpr const char* kBuildTreeMarker = "CMakeCache.txt";
// A marker is one short line; anything longer is not one.
constexpr std::size_t kMarkerMaxBytes = 256;
// How much of what the new program prints when asked its version is kept.
constexpr std::size_t kVersionOutputMaxBytes = 4096;
// How often a program that has closed its output is looked at until it ends.
constexpr std::chrono::milliseconds kEndPoll{10};

#if defined(__x86_64__)
constexpr std::uint16_t kThisMachine = EM_X86_64;
constexpr const char* kThisMachineName = "x86_64";
#elif defined(__aarch64__)
constexpr std::uint16_t kThisMachine = EM_AARCH64;
constexpr const char* kThisMachineName = "aarch64";
#else
#error "updates know the ELF machine of x86_64 and aarch64 only"
#endif

std::string errno_text(int error) {
  return std::error_code(error, std::generic_category()).message();
}

bool disk_full(int error) {
  return error == ENOSPC || error == EDQUOT;
}

bool is_plain(const fs::path& path, fs::file_type type) {
  std::error_code error;
  return fs::symlink_status(path, error).type() == type && !error;
}

// Whether `relative` below `base` is of `type` with no symbolic link on the way: every name
// before the last is a folder itself, not a link to one.
bool is_plain_below(const fs::path& base, const fs::path& relative, fs::file_type type) {
  auto path = base;
  for (auto part = relative.begin(); part != relative.end(); ++part) {
    path /= *part;
    if (!is_plain(path, std::next(part) == relative.end() ? type : fs::file_type::directory)) {
      return false;
    }
  }
  return true;
}

// Whether this user may create and remove entries in `folder`, as a rename needs (a read-only
// file system refuses even root).
bool writable(const fs::path& folder) {
  return ::faccessat(AT_FDCWD, folder.c_str(), W_OK | X_OK, AT_EACCESS) == 0;
}

// What the program printed, for an error text: its first bytes, control characters escaped.
std::string printed(std::string output) {
  while (!output.empty() && (output.back() == '\n' || output.back() == ' ')) {
    output.pop_back();
  }
  if (output.empty()) {
    return ", printing nothing";
  }
  return ", printing: " + escape_control_characters(output);
}

// Whether one of the words of `output` is `version`.
bool names_version(std::string_view output, std::string_view version) {
  std::size_t at = 0;
  while (at < output.size()) {
    const auto start = output.find_first_not_of(" \t\r\n", at);
    if (start == std::string_view::npos) {
      return false;
    }
    const auto end = std::min(output.find_first_of(" \t\r\n", start), output.size());
    if (output.substr(start, end - start) == version) {
      return true;
    }
    at = end;
  }
  return false;
}

// How the program's wait ended: it ended (and `code` and `status` say how, as waitid gives them),
// it still runs at the deadline, or the wait itself failed (`status` holds the errno).
struct ChildEnd {
  enum class Kind { Ended, Running, WaitFailed } kind;
  int code = 0;
  int status = 0;
};

// Waits until the child has ended or the deadline has come, without reaping it: while it is not
// reaped, its process id, and so its group's, cannot be given to another process.
ChildEnd wait_until(pid_t child, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOHANG | WNOWAIT) == 0) {
      if (info.si_pid == child) {
        return {ChildEnd::Kind::Ended, info.si_code, info.si_status};
      }
    } else if (errno != EINTR) {
      return {ChildEnd::Kind::WaitFailed, 0, errno};
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      return {ChildEnd::Kind::Running};
    }
    ::poll(nullptr, 0, static_cast<int>(kEndPoll.count()));
  }
}

// Ends the program's process group, the program and whatever it started, and reaps the program.
void end_group(pid_t leader) {
  ::kill(-leader, SIGKILL);
  while (::waitpid(leader, nullptr, 0) < 0 && errno == EINTR) {
  }
}

// Runs `program --version` in a process group of its own, with nothing on its standard input and
// both output streams read together, for at most `limit` until it has ended and its output is
// closed: it must end with status 0 and name `version`. Whatever it started is ended with it, so
// nothing runs on from a staging folder that may be removed. A program that closes its output and
// goes on running counts as giving no answer; one that ends while a process it started keeps its
// output open is refused for that.
Result<void> check_program_runs(const fs::path& program, const std::string& shown,
                                std::string_view version, std::chrono::seconds limit) {
  Descriptor read_end;
  Descriptor write_end;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    return make_error("cannot run the package's program " + shown + ": " + errno_text(errno));
  }
  read_end.reset(fds[0]);
  write_end.reset(fds[1]);
  const auto started = start_child(
      {program.string(), "--version"},
      ChildStreams{.output = write_end.get(), .error = write_end.get(), .empty_input = true},
      ProcessGroup::Own);
  write_end.reset();
  if (!started) {
    return make_error("the package's program " + shown + " could not be started");
  }
  const std::string ran = "the package's program " + shown + " --version ";
  std::string output;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  bool output_open = false;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd stream{read_end.get(), POLLIN, 0};
    if (left.count() <= 0 ||
        (::poll(&stream, 1, static_cast<int>(left.count())) < 0 && errno != EINTR)) {
      output_open = true;
      break;
    }
    if (stream.revents == 0) {
      continue;
    }
    char buffer[4096];
    const ssize_t got = ::read(read_end.get(), buffer, sizeof buffer);
    if (got > 0) {
      if (output.size() < kVersionOutputMaxBytes) {
        output.append(buffer, std::min(static_cast<std::size_t>(got),
                                       kVersionOutputMaxBytes - output.size()));
      }
    } else if (got == 0 || errno != EINTR) {
      break;
    }
  }
  const ChildEnd end = wait_until(*started, deadline);
  if (end.kind == ChildEnd::Kind::WaitFailed) {
    return make_error("cannot learn how " + ran + "ended: " + errno_text(end.status));
  }
  end_group(*started);
  const std::string within = std::to_string(limit.count()) + " s";
  if (end.kind == ChildEnd::Kind::Running) {
    return make_error(ran + "gave no answer within " + within + printed(output));
  }
  if (end.code == CLD_KILLED || end.code == CLD_DUMPED) {
    return make_error(ran + "was ended by signal " + std::to_string(end.status) + printed(output));
  }
  if (end.code != CLD_EXITED || end.status != 0) {
    return make_error(ran + "exited with status " + std::to_string(end.status) + printed(output));
  }
  if (output_open) {
    return make_error(ran + "answered, but its output stayed open: a process it started still " +
                      "held it after " + within + printed(output));
  }
  if (!names_version(output, version)) {
    return make_error(ran + "did not name version " + escape_control_characters(version) +
                      printed(output));
  }
  return {};
}

// Whether `folder` carries a marker file that holds exactly `text`, with or without a final line
// break.
bool holds_marker(const fs::path& folder, const InstallLayout& layout) {
  const auto path = folder / layout.marker_name;
  if (!is_plain(path, fs::file_type::regular)) {
    return false;
  }
  std::ifstream file(path, std::ios::binary);
  std::string content(kMarkerMaxBytes + 1, '\0');
  file.read(content.data(), static_cast<std::streamsize>(content.size()));
  content.resize(static_cast<std::size_t>(file.gcount()));
  if (content.ends_with('\n')) {
    content.pop_back();
  }
  return content == layout.marker_text;
}

// Whether the file starts with the ELF header of a program for this machine: 64-bit,
// little-endian, an executable or a position-independent executable.
bool is_program_for_this_machine(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  Elf64_Ehdr header{};
  if (!file.read(reinterpret_cast<char*>(&header), sizeof header)) {
    return false;
  }
  return std::memcmp(header.e_ident, ELFMAG, SELFMAG) == 0 &&
         header.e_ident[EI_CLASS] == ELFCLASS64 && header.e_ident[EI_DATA] == ELFDATA2LSB &&
         (header.e_type == ET_EXEC || header.e_type == ET_DYN) && header.e_machine == kThisMachine;
}

// Gives the owner every right on each folder below and including `folder`, so that a folder an
// archive left without them can still be emptied. Symbolic links are not followed.
void make_removable(const fs::path& folder) {
  struct stat info {};
  if (::lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
    return;
  }
  if ((info.st_mode & S_IRWXU) != S_IRWXU) {
    ::chmod(folder.c_str(), (info.st_mode & 07777) | S_IRWXU);
  }
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(folder, error)) {
    make_removable(entry.path());
  }
}

}  // namespace

FolderInstaller::FolderInstaller(InstallLayout layout) : layout_(std::move(layout)) {
  while (!layout_.folder.empty() && !layout_.folder.has_filename()) {
    layout_.folder = layout_.folder.parent_path();
  }
}

Result<void> FolderInstaller::check_install_folder() {
  const auto& folder = layout_.folder;
  // A program run from its build tree has no install folder: swapping the build tree for a
  // package would throw the build away.
  std::error_code probe;
  if (fs::exists(folder / kBuildTreeMarker, probe)) {
    return make_error(folder.string() +
                      " is a build tree, not an install folder: updates are not installed there");
  }
  if (!holds_marker(folder, layout_)) {
    return make_error(
        "Updates are installed only into the folder of a release package, which "
        "holds " +
        layout_.marker_name + " beside the program; " + folder.string() +
        " is not one. Run the helper from the folder its release package unpacks "
        "to.");
  }
  // The swap makes a staging folder beside the install folder and renames both.
  for (const auto& needed : {folder.parent_path(), folder}) {
    if (!writable(needed)) {
      return make_error(escape_control_characters(needed.string()) +
                        " cannot be written by this user, so updates cannot be installed there");
    }
  }
  return {};
}

Result<fs::path> FolderInstaller::make_staging() {
  if (auto allowed = check_install_folder(); !allowed) {
    return allowed.error();
  }
  // The folder is this process's from the moment it exists, so the clean-up never sees it as a
  // leftover.
  std::lock_guard lock(mutex_);
  const auto& folder = layout_.folder;
  const auto pattern =
      folder.parent_path() / ("." + folder.filename().string() + kStagingInfix + "XXXXXX");
  std::string name = pattern.string();
  if (::mkdtemp(name.data()) == nullptr) {
    const int saved = errno;
    if (disk_full(saved)) {
      return make_error("the disk is full: no staging folder can be made beside " +
                        escape_control_characters(folder.string()) + " (" + errno_text(saved) +
                        ")");
    }
    return make_error("cannot make a staging folder beside " +
                      escape_control_characters(folder.string()) + ": " + errno_text(saved));
  }
  own_.insert(name);
  return fs::path(name);
}

Result<fs::path> FolderInstaller::new_bundle(const fs::path& staging) const {
  // Nothing of the package is followed through a symbolic link: the staging folder, the bundle
  // and every folder on the way to the program are plain folders.
  if (!is_plain(staging, fs::file_type::directory)) {
    return make_error("the staging folder is no longer a folder");
  }
  std::error_code error;
  std::vector<fs::path> entries;
  for (const auto& entry : fs::directory_iterator(staging, error)) {
    entries.push_back(entry.path());
  }
  if (error || entries.size() != 1 || !is_plain(entries.front(), fs::file_type::directory)) {
    return make_error("the package does not hold exactly one folder");
  }
  const auto& bundle = entries.front();
  if (bundle.filename() == kBackupName) {
    return make_error("the package's folder has the backup's name");
  }
  if (!holds_marker(bundle, layout_)) {
    return make_error("the package's folder has no " + layout_.marker_name +
                      " for this program and platform");
  }
  const auto program = bundle / layout_.program;
  const auto shown = layout_.program.string();
  if (!is_plain_below(bundle, layout_.program, fs::file_type::regular)) {
    return make_error("the package holds no program at " + shown);
  }
  struct stat info {};
  if (::lstat(program.c_str(), &info) != 0 || (info.st_mode & S_IXUSR) == 0) {
    return make_error("the package's program " + shown + " is not executable");
  }
  if (!is_program_for_this_machine(program)) {
    return make_error("the package's program " + shown + " is not a program for this machine (" +
                      kThisMachineName + ")");
  }
  return bundle;
}

Result<void> FolderInstaller::check_new_bundle(const fs::path& staging, std::string_view version) {
  auto bundle = new_bundle(staging);
  if (!bundle) {
    return bundle.error();
  }
  return check_program_runs(*bundle / layout_.program, layout_.program.string(), version,
                            layout_.version_limit);
}

std::optional<ReplaceFailure> FolderInstaller::replace(const fs::path& staging) {
  std::lock_guard lock(mutex_);
  const auto bundle = new_bundle(staging);
  if (!bundle) {
    remove_staging(staging);
    return ReplaceFailure{bundle.error().message, std::nullopt};
  }
  const auto& folder = layout_.folder;
  const auto backup = staging / kBackupName;
  if (::rename(folder.c_str(), backup.c_str()) != 0) {
    const int saved = errno;
    remove_staging(staging);
    return ReplaceFailure{"cannot move " + folder.string() + " aside: " + errno_text(saved),
                          std::nullopt};
  }
  if (::rename(bundle->c_str(), folder.c_str()) != 0) {
    const int saved = errno;
    const std::string reason =
        "cannot move the new bundle to " + folder.string() + ": " + errno_text(saved);
    if (::rename(backup.c_str(), folder.c_str()) != 0) {
      return ReplaceFailure{reason, backup};
    }
    remove_staging(staging);
    return ReplaceFailure{reason, std::nullopt};
  }
  swapped_ = staging;
  earlier_swap_.reset();
  return std::nullopt;
}

std::optional<ReplaceFailure> FolderInstaller::roll_back() {
  std::lock_guard lock(mutex_);
  const auto swap = swapped_ ? swapped_ : earlier_swap_;
  if (!swap) {
    return ReplaceFailure{"no bundle was swapped in", std::nullopt};
  }
  const auto staging = *swap;
  const auto& folder = layout_.folder;
  const auto backup = staging / kBackupName;
  // After an earlier run, the old bundle must still be whole enough to start before the
  // installed one goes.
  if (!holds_marker(backup, layout_) ||
      !is_plain_below(backup, layout_.program, fs::file_type::regular)) {
    return ReplaceFailure{"the previous bundle is no longer at " + backup.string(), std::nullopt};
  }
  swapped_.reset();
  earlier_swap_.reset();
  const auto rolled_back = staging / kRolledBackName;
  if (::rename(folder.c_str(), rolled_back.c_str()) != 0) {
    const int saved = errno;
    return ReplaceFailure{"cannot move the new bundle aside: " + errno_text(saved), backup};
  }
  if (::rename(backup.c_str(), folder.c_str()) != 0) {
    const int saved = errno;
    const std::string reason =
        "cannot move the previous bundle back to " + folder.string() + ": " + errno_text(saved);
    ::rename(rolled_back.c_str(), folder.c_str());
    return ReplaceFailure{reason, backup};
  }
  // A swap of this process goes at once. An earlier run's stays, with the bundle that did not
  // start and its note, until the clean-up: the note tells the program put back what happened.
  if (own_.contains(staging)) {
    remove_staging(staging);
  }
  return std::nullopt;
}

Result<void> FolderInstaller::write_note(std::string_view text) {
  std::lock_guard lock(mutex_);
  if (!swapped_) {
    return make_error("no bundle was swapped in");
  }
  if (auto written = put_note(*swapped_, text); !written) {
    return written;
  }
  // One note beside the install folder: an earlier one speaks of a swap that this one replaced.
  if (note_ && *note_ != *swapped_) {
    std::error_code ignored;
    fs::remove(*note_ / kNoteName, ignored);
    note_lock_.reset();
  }
  note_ = swapped_;
  return {};
}

std::optional<std::string> FolderInstaller::read_note() {
  // Only updates of an install folder leave notes; nothing else is ever put back.
  if (!check_install_folder()) {
    return std::nullopt;
  }
  std::lock_guard lock(mutex_);
  std::optional<fs::path> newest;
  fs::file_time_type newest_time{};
  for (const auto& staging : leftovers()) {
    std::error_code error;
    const auto time = fs::last_write_time(staging / kNoteName, error);
    if (!error && is_plain(staging / kNoteName, fs::file_type::regular) &&
        (!newest || time > newest_time)) {
      newest = staging;
      newest_time = time;
    }
  }
  if (!newest) {
    return std::nullopt;
  }
  // The program that reads the note holds its folder locked until it ends, however it ends: a
  // note whose folder another program holds is that program's, which is starting as it says.
  const int fd = ::open(newest->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    return std::nullopt;
  }
  Descriptor lock_fd(fd);
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    return std::nullopt;
  }
  const auto content = read_whole_file(*newest / kNoteName, Links::kRefuse, kNoteMaxBytes);
  if (!content.ok()) {
    return std::nullopt;
  }
  note_lock_.reset(lock_fd.release());
  note_ = newest;
  earlier_swap_ = newest;
  return std::string(content.bytes.begin(), content.bytes.end());
}

Result<void> FolderInstaller::rewrite_note(std::string_view text) {
  std::lock_guard lock(mutex_);
  if (!note_ || own_.contains(*note_)) {
    return make_error("the note of the earlier update is gone");
  }
  return put_note(*note_, text);
}

Result<void> FolderInstaller::put_note(const fs::path& staging, std::string_view text) {
  if (!is_plain(staging, fs::file_type::directory)) {
    return make_error("the staging folder is no longer a folder");
  }
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  if (auto written =
          write_file_atomically(staging / kNoteName, {bytes, text.size()}, 0600, ModeRule::kExact);
      !written) {
    return make_error("cannot write the note of the update beside " +
                      escape_control_characters(layout_.folder.string()) + ": " +
                      written.error().message);
  }
  return {};
}

void FolderInstaller::discard(const fs::path& staging) {
  std::lock_guard lock(mutex_);
  remove_staging(staging);
}

void FolderInstaller::remove_staging(const fs::path& staging) {
  make_removable(staging);
  std::error_code ignored;
  fs::remove_all(staging, ignored);
  own_.erase(staging);
  if (earlier_swap_ == staging) {
    earlier_swap_.reset();
  }
  if (note_ == staging) {
    note_.reset();
    note_lock_.reset();
  }
}

std::vector<fs::path> FolderInstaller::leftovers() const {
  const auto& folder = layout_.folder;
  const std::string prefix = "." + folder.filename().string() + kStagingInfix;
  std::error_code error;
  std::vector<fs::path> found;
  for (const auto& entry : fs::directory_iterator(folder.parent_path(), error)) {
    const auto name = entry.path().filename().string();
    // mkdtemp's six characters follow the prefix.
    if (name.size() == prefix.size() + 6 && name.starts_with(prefix) &&
        is_plain(entry.path(), fs::file_type::directory) && !own_.contains(entry.path())) {
      found.push_back(entry.path());
    }
  }
  return found;
}

void FolderInstaller::remove_leftovers() {
  if (!check_install_folder()) {
    return;
  }
  // Under the lock, so that no installation of this process makes, fills or swaps a staging
  // folder while the clean-up looks; the ones it made are never leftovers.
  std::lock_guard lock(mutex_);
  for (const auto& leftover : leftovers()) {
    // The note first: a note whose backup is half removed would put back a broken bundle.
    std::error_code error;
    fs::remove(leftover / kNoteName, error);
    if (!error) {
      remove_staging(leftover);
    }
  }
}

}  // namespace tavrinel::platform
