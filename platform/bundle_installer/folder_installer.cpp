#include "platform/bundle_installer/folder_installer.h"

#include <elf.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/prctl.h>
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

#include "platform/process/descriptor.h"
#include "platform/process/own_environment.h"
#include "src/atomic_file.h"
#include "src/error_line.h"
#include "src/utf8_text.h"

namespace tavrinel::platform {
namespace {

namespace fs = std::filesystem;

// The old bundle's place in the staging folder after a swap; before it, the new bundle waits there,
// so that one exchange of two names puts each where it belongs.
constexpr const char* kBackupName = "previous";
// Where the old bundle goes first when the file system cannot exchange two folders.
constexpr const char* kAsideName = "installed";
constexpr const char* kRolledBackName = "not-started";
// The note the restart after a swap leaves beside the old bundle, in the swap's staging folder.
constexpr const char* kNoteName = "note";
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

constexpr std::string_view kNoExchangeText =
    "update install: the file system cannot swap two folders in one step, so the new version is "
    "moved in by two renames, with no program at ";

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

// How the program ended, as waitid gives it: `code` says how, `status` the status or signal; or
// `code` kNotStarted with the errno of the exec.
struct ProgramEnd {
  int code = 0;
  int status = 0;
};
constexpr int kNotStarted = -1;

// Closes every descriptor from 3 up except those in `kept`. Async-signal-safe.
void close_all_but(std::array<int, 3> kept) {
  std::sort(kept.begin(), kept.end());
  unsigned int from = STDERR_FILENO + 1;
  for (const int fd : kept) {
    if (static_cast<unsigned int>(fd) > from) {
      ::close_range(from, static_cast<unsigned int>(fd) - 1, 0);
    }
    from = static_cast<unsigned int>(fd) + 1;
  }
  ::close_range(from, ~0U, 0);
}

// The process ids that /proc lists as the children of this single-threaded process, at most
// `room` of them; -1 when the list cannot be read. Async-signal-safe.
int own_children(pid_t* children, int room) {
  char path[64] = "/proc/self/task/";
  std::size_t at = std::strlen(path);
  char digits[16];
  int digit_count = 0;
  for (auto pid = static_cast<unsigned long>(::getpid()); pid != 0 || digit_count == 0; pid /= 10) {
    digits[digit_count++] = static_cast<char>('0' + pid % 10);
  }
  while (digit_count > 0) {
    path[at++] = digits[--digit_count];
  }
  std::memcpy(path + at, "/children", sizeof "/children");
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return -1;
  }
  char text[4096];
  std::size_t length = 0;
  for (ssize_t got = 1; got > 0 && length < sizeof text;) {
    got = ::read(fd, text + length, sizeof text - length);
    if (got > 0) {
      length += static_cast<std::size_t>(got);
    } else if (got < 0 && errno == EINTR) {
      got = 1;
    }
  }
  ::close(fd);
  // Each id is followed by a space; one cut off at the end of the buffer is not taken.
  int count = 0;
  long value = 0;
  bool digit_seen = false;
  for (std::size_t i = 0; i < length && count < room; ++i) {
    if (text[i] >= '0' && text[i] <= '9') {
      value = value * 10 + (text[i] - '0');
      digit_seen = true;
    } else {
      if (digit_seen) {
        children[count++] = static_cast<pid_t>(value);
      }
      value = 0;
      digit_seen = false;
    }
  }
  return count;
}

// Kills each child of this single-threaded subreaper, again and again as orphans come to it, and
// reaps them, until none is left. Async-signal-safe.
void end_own_children() {
  for (;;) {
    pid_t children[256];
    const int count = own_children(children, 256);
    for (int i = 0; i < count; ++i) {
      ::kill(children[i], SIGKILL);
    }
    // Each child listed was killed, so the wait ends soon; a child that was not listed yet (an
    // orphan of one that just died) is listed and killed on the next round. Without the list (a
    // kernel that does not give it), only what was ended before is waited for.
    const int options = count < 0 ? WNOHANG : 0;
    const pid_t reaped = ::waitpid(-1, nullptr, options);
    if (reaped < 0 && errno == EINTR) {
      continue;
    }
    if (reaped <= 0) {
      return;
    }
  }
}

// The keeper of a version check: a child of the guard below, made by fork and never exec'd, so it
// makes only async-signal-safe calls. It is the subreaper of the program it starts, so every
// process the program starts that loses its parent, in whatever group or session, becomes the
// keeper's child and never the helper's or init's. It reports how the program ended on `report`,
// which it holds open until it ends; once `control` closes (the helper is done with the check, or
// has died), it ends everything below it and then itself.
[[noreturn]] void keep_version_check(const char* program, char* const* argv, char* const* envp,
                                     int output, int control, int report) {
  close_all_but({output, control, report});
  ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
  const pid_t started = ::fork();
  if (started == 0) {
    ::setpgid(0, 0);
    const int nothing = ::open("/dev/null", O_RDONLY);
    if (nothing < 0 || ::dup2(nothing, STDIN_FILENO) < 0 || ::dup2(output, STDOUT_FILENO) < 0 ||
        ::dup2(output, STDERR_FILENO) < 0) {
      ::_exit(127);
    }
    // The report stays open until the exec, for an exec that fails to say so.
    constexpr int kReportFd = STDERR_FILENO + 1;
    if (report == kReportFd ? ::fcntl(report, F_SETFD, FD_CLOEXEC) != 0
                            : ::dup3(report, kReportFd, O_CLOEXEC) < 0) {
      ::_exit(127);
    }
    ::close_range(kReportFd + 1, ~0U, 0);
    // The helper's own handling of signals is not the program's.
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    for (int number = 1; number < NSIG; ++number) {
      ::sigaction(number, &fallback, nullptr);
    }
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(program, argv, envp);
    const ProgramEnd not_started{kNotStarted, errno};
    static_cast<void>(!::write(kReportFd, &not_started, sizeof not_started));
    ::_exit(127);
  }
  ::close(output);
  if (started < 0) {
    ::_exit(1);
  }
  ::setpgid(started, started);
  bool reported = false;
  for (;;) {
    if (!reported) {
      siginfo_t info{};
      // Not reaped yet: while the program is not, its process id, and so its group's, cannot be
      // given to another process.
      if (::waitid(P_PID, static_cast<id_t>(started), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
          info.si_pid == started) {
        const ProgramEnd end{info.si_code, info.si_status};
        static_cast<void>(!::write(report, &end, sizeof end));
        reported = true;
      }
    }
    pollfd done{control, POLLIN, 0};
    if (::poll(&done, 1, static_cast<int>(kEndPoll.count())) > 0) {
      break;
    }
  }
  ::kill(-started, SIGKILL);
  end_own_children();
  ::_exit(0);
}

// The guard of a version check ends with this plus the signal when its keeper was killed: the
// check was interrupted, and what the program did is not known.
constexpr int kKeeperKilled = 128;

// The guard of a version check: the helper's child, made by fork and never exec'd, and the
// keeper's parent. It is a subreaper too, and waits for the keeper: when the keeper is killed,
// the program and every orphan below it come to the guard, which ends them all, so a kill of the
// keeper leaves nothing of the check running. It holds none of the check's pipes, and ends with
// the keeper's status, or kKeeperKilled plus the signal that ended it.
[[noreturn]] void guard_version_check(const char* program, char* const* argv, char* const* envp,
                                      int output, int control, int report) {
  ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
  const pid_t keeper = ::fork();
  if (keeper == 0) {
    keep_version_check(program, argv, envp, output, control, report);
  }
  ::close_range(STDERR_FILENO + 1, ~0U, 0);
  if (keeper < 0) {
    ::_exit(1);
  }
  int status = 0;
  while (::waitpid(keeper, &status, 0) < 0) {
    if (errno != EINTR) {
      ::_exit(1);
    }
  }
  end_own_children();
  ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : kKeeperKilled + WTERMSIG(status));
}

// Runs `program --version` in a process group of its own, with nothing on its standard input and
// both output streams read together, for at most `limit` until it has ended and its output is
// closed: it must end with status 0 and name `version`. Whatever it started is ended with it, in
// whatever group or session it went to, so nothing runs on from a staging folder that may be
// removed, whichever process of the check is killed meanwhile; the helper's other children are not
// touched. A program that closes its output and
// goes on running counts as giving no answer; one that ends while a process it started keeps its
// output open is refused for that.
Result<void> check_program_runs(const fs::path& program, const std::string& shown,
                                std::string_view version, std::chrono::seconds limit) {
  int output[2];
  int control[2];
  int report[2];
  if (::pipe2(output, O_CLOEXEC) != 0) {
    return make_error("cannot run the package's program " + shown + ": " + errno_text(errno));
  }
  Descriptor read_end(output[0]);
  Descriptor write_end(output[1]);
  if (::pipe2(control, O_CLOEXEC) != 0) {
    return make_error("cannot run the package's program " + shown + ": " + errno_text(errno));
  }
  Descriptor control_read(control[0]);
  Descriptor control_write(control[1]);
  if (::pipe2(report, O_CLOEXEC) != 0) {
    return make_error("cannot run the package's program " + shown + ": " + errno_text(errno));
  }
  Descriptor report_read(report[0]);
  Descriptor report_write(report[1]);
  // Everything the guard and the keeper need is made before the fork: after it, they allocate
  // nothing.
  const std::string path = program.string();
  std::string flag = "--version";
  char* const argv[] = {const_cast<char*>(path.c_str()), flag.data(), nullptr};
  const ProgramEnvironment environment;
  const pid_t guard = ::fork();
  if (guard == 0) {
    guard_version_check(path.c_str(), argv, environment.envp(), write_end.get(), control_read.get(),
                        report_write.get());
  }
  write_end.reset();
  control_read.reset();
  report_write.reset();
  if (guard < 0) {
    return make_error("the package's program " + shown + " could not be started");
  }
  const std::string ran = "the package's program " + shown + " --version ";
  std::string output_text;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // Whether `fd` can be read before the deadline; once it has passed, whether it can be now.
  const auto wait_for = [&deadline](int fd) {
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd stream{fd, POLLIN, 0};
      const int ready = ::poll(&stream, 1, static_cast<int>(std::max<long>(left.count(), 0)));
      if (ready >= 0 || errno != EINTR) {
        return ready > 0;
      }
    }
  };
  bool output_open = false;
  for (;;) {
    if (!wait_for(read_end.get())) {
      output_open = true;
      break;
    }
    char buffer[4096];
    const ssize_t got = ::read(read_end.get(), buffer, sizeof buffer);
    if (got > 0) {
      if (output_text.size() < kVersionOutputMaxBytes) {
        output_text.append(buffer, std::min(static_cast<std::size_t>(got),
                                            kVersionOutputMaxBytes - output_text.size()));
      }
    } else if (got == 0 || errno != EINTR) {
      break;
    }
  }
  std::optional<ProgramEnd> end;
  if (wait_for(report_read.get())) {
    ProgramEnd read{};
    ssize_t got = 0;
    do {
      got = ::read(report_read.get(), &read, sizeof read);
    } while (got < 0 && errno == EINTR);
    if (got == static_cast<ssize_t>(sizeof read)) {
      end = read;
    }
  }
  // The keeper ends the program and everything it started, then itself, which closes the report;
  // or, when the keeper was killed, the guard has done so. Either way nothing of the check runs
  // once the guard has ended.
  control_write.reset();
  for (;;) {
    char rest[sizeof(ProgramEnd)];
    const ssize_t got = ::read(report_read.get(), rest, sizeof rest);
    if (got == 0 || (got < 0 && errno != EINTR)) {
      break;
    }
  }
  int guard_status = 0;
  while (::waitpid(guard, &guard_status, 0) < 0 && errno == EINTR) {
  }
  const int guard_code = WIFEXITED(guard_status) ? WEXITSTATUS(guard_status) : 0;
  if (!end && guard_code > kKeeperKilled) {
    return make_error("the check of the package's program " + shown +
                      " was interrupted: the process that ran it was ended by signal " +
                      std::to_string(guard_code - kKeeperKilled));
  }
  const std::string within = std::to_string(limit.count()) + " s";
  if ((!end && guard_code != 0) || (end && end->code == kNotStarted)) {
    return make_error("the package's program " + shown + " could not be started");
  }
  if (!end) {
    return make_error(ran + "gave no answer within " + within + printed(output_text));
  }
  if (end->code == CLD_KILLED || end->code == CLD_DUMPED) {
    return make_error(ran + "was ended by signal " + std::to_string(end->status) +
                      printed(output_text));
  }
  if (end->code != CLD_EXITED || end->status != 0) {
    return make_error(ran + "exited with status " + std::to_string(end->status) +
                      printed(output_text));
  }
  if (output_open) {
    return make_error(ran + "answered, but its output stayed open: a process it started still " +
                      "held it after " + within + printed(output_text));
  }
  if (!names_version(output_text, version)) {
    return make_error(ran + "did not name version " + escape_control_characters(version) +
                      printed(output_text));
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

// A lock on `folder` (opened without following a link) that no other process can take while
// this one holds it, or -1 when another process holds it or it cannot be opened. With `wait`, it
// waits for a holder to let go.
int lock_folder(const fs::path& folder, bool wait) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    return -1;
  }
  while (::flock(fd, wait ? LOCK_EX : LOCK_EX | LOCK_NB) != 0) {
    if (errno != EINTR) {
      ::close(fd);
      return -1;
    }
  }
  return fd;
}

// Makes the renames in `folder` durable.
void sync_folder(const fs::path& folder) {
  const Descriptor held(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (held.get() >= 0) {
    ::fsync(held.get());
  }
}

// What an entry that is not a plain file is, for an error text; nothing for a plain file.
std::optional<std::string> not_a_file(const fs::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0 || S_ISREG(info.st_mode)) {
    return std::nullopt;
  }
  if (S_ISLNK(info.st_mode)) {
    return "a symbolic link";
  }
  if (S_ISDIR(info.st_mode)) {
    return "a folder";
  }
  if (S_ISFIFO(info.st_mode)) {
    return "a FIFO";
  }
  if (S_ISSOCK(info.st_mode)) {
    return "a socket";
  }
  return "a device";
}

// The old bundle in the staging folder of a swap: under the backup's name, or still where the two
// renames of a file system without the exchange moved it first.
fs::path backup_in(const fs::path& staging) {
  const auto aside = staging / kAsideName;
  return is_plain(aside, fs::file_type::directory) ? aside : staging / kBackupName;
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
  std::lock_guard lock(mutex_);
  const auto& folder = layout_.folder;
  // The folder is this process's from the moment it exists: it is made and locked while the
  // install folder's parent is locked, as every clean-up's look at the staging folders is, so no
  // clean-up sees it unlocked.
  const Descriptor parent(lock_folder(folder.parent_path(), true));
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
  const int held = lock_folder(name, false);
  if (held < 0) {
    const int saved = errno;
    ::rmdir(name.c_str());
    return make_error("cannot lock the staging folder beside " +
                      escape_control_characters(folder.string()) + ": " + errno_text(saved));
  }
  own_.try_emplace(name, held);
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
    if (entry.path().filename() != kNoteName) {
      entries.push_back(entry.path());
    }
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
  if (::renameat2(AT_FDCWD, bundle->c_str(), AT_FDCWD, backup.c_str(), RENAME_NOREPLACE) != 0) {
    const int saved = errno;
    remove_staging(staging);
    return ReplaceFailure{"cannot make the new bundle ready: " + errno_text(saved), std::nullopt};
  }
  // One step: the install folder's path holds the old program or the new one at every instant,
  // whenever the process or the machine stops.
  if (::renameat2(AT_FDCWD, folder.c_str(), AT_FDCWD, backup.c_str(), RENAME_EXCHANGE) != 0) {
    const int saved = errno;
    if (saved != EINVAL && saved != ENOSYS && saved != ENOTSUP) {
      remove_staging(staging);
      return ReplaceFailure{
          "cannot swap the new bundle with " + folder.string() + ": " + errno_text(saved),
          std::nullopt};
    }
    write_error_line(kNoExchangeText, escape_control_characters(folder.string()), " in between");
    if (auto failure = replace_by_renames(staging)) {
      return failure;
    }
  }
  sync_folder(folder.parent_path());
  // One note beside the install folder: an earlier one speaks of a swap that this one replaced.
  if (note_ && *note_ != staging) {
    std::error_code ignored;
    fs::remove(*note_ / kNoteName, ignored);
    note_lock_.reset();
  }
  note_ = staging;
  swapped_ = staging;
  earlier_swap_.reset();
  return std::nullopt;
}

std::optional<ReplaceFailure> FolderInstaller::replace_by_renames(const fs::path& staging) {
  const auto& folder = layout_.folder;
  const auto incoming = staging / kBackupName;
  const auto aside = staging / kAsideName;
  if (::rename(folder.c_str(), aside.c_str()) != 0) {
    const int saved = errno;
    remove_staging(staging);
    return ReplaceFailure{"cannot move " + folder.string() + " aside: " + errno_text(saved),
                          std::nullopt};
  }
  if (::rename(incoming.c_str(), folder.c_str()) != 0) {
    const int saved = errno;
    const std::string reason =
        "cannot move the new bundle to " + folder.string() + ": " + errno_text(saved);
    if (::rename(aside.c_str(), folder.c_str()) != 0) {
      return ReplaceFailure{reason, aside};
    }
    remove_staging(staging);
    return ReplaceFailure{reason, std::nullopt};
  }
  // Where this fails, the old bundle stays aside, which is where a roll back finds it too.
  ::rename(aside.c_str(), incoming.c_str());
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
  const auto backup = backup_in(staging);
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

Result<void> FolderInstaller::write_note(const fs::path& staging, std::string_view text) {
  std::lock_guard lock(mutex_);
  if (!own_.contains(staging)) {
    return make_error("the staging folder is not one of this installation's");
  }
  return put_note(staging, text);
}

void FolderInstaller::drop_note() {
  std::lock_guard lock(mutex_);
  if (!note_ || !earlier_swap_ || *note_ != *earlier_swap_) {
    return;
  }
  // The note first: a folder without one is taken by any clean-up.
  std::error_code error;
  fs::remove(*note_ / kNoteName, error);
  if (!error) {
    remove_staging(*note_);
  }
}

Result<std::optional<std::string>> FolderInstaller::read_note() {
  // Only updates of an install folder leave notes; nothing else is ever put back.
  if (!check_install_folder()) {
    return std::optional<std::string>();
  }
  std::lock_guard lock(mutex_);
  std::optional<fs::path> newest;
  fs::file_time_type newest_time{};
  const auto found = leftovers();
  seen_.insert(found.begin(), found.end());
  for (const auto& staging : found) {
    std::error_code error;
    const auto time = fs::last_write_time(staging / kNoteName, error);
    if (!error && (!newest || time > newest_time)) {
      newest = staging;
      newest_time = time;
    }
  }
  if (!newest) {
    return std::optional<std::string>();
  }
  // The program that reads the note holds its folder locked until it ends, however it ends: a
  // note whose folder another program holds is that program's, which is starting as it says.
  Descriptor held(lock_folder(*newest, false));
  if (held.get() < 0) {
    return std::optional<std::string>();
  }
  const auto path = *newest / kNoteName;
  if (const auto what = not_a_file(path)) {
    return make_error("the note of the update at " + escape_control_characters(path.string()) +
                      " is " + *what + ", not a file");
  }
  const auto content = read_whole_file(path, Links::kRefuse, kNoteMaxBytes + 1);
  if (!content.ok()) {
    return make_error("the note of the update at " + escape_control_characters(path.string()) +
                      " cannot be read: " + content.error_text());
  }
  if (content.bytes.size() > kNoteMaxBytes) {
    return make_error("the note of the update at " + escape_control_characters(path.string()) +
                      " is longer than the " + std::to_string(kNoteMaxBytes) +
                      " bytes a note may hold");
  }
  note_lock_.reset(held.release());
  note_ = newest;
  earlier_swap_ = newest;
  return std::optional<std::string>(std::string(content.bytes.begin(), content.bytes.end()));
}

Result<void> FolderInstaller::rewrite_note(std::string_view text) {
  std::lock_guard lock(mutex_);
  if (!note_ || own_.contains(*note_)) {
    return make_error("the note of the earlier update is gone");
  }
  return put_note(*note_, text);
}

Result<void> FolderInstaller::put_note(const fs::path& staging, std::string_view text) {
  if (text.size() > kNoteMaxBytes) {
    return make_error("the note of the update would be " + std::to_string(text.size()) +
                      " bytes long, more than the " + std::to_string(kNoteMaxBytes) +
                      " a note may hold");
  }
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
  // folder while the clean-up looks; the ones it made are never leftovers. The install folder's
  // parent is locked as well, so that no other process's new staging folder is seen before its
  // maker holds it.
  std::lock_guard lock(mutex_);
  const Descriptor parent(lock_folder(layout_.folder.parent_path(), true));
  for (const auto& leftover : leftovers()) {
    std::error_code error;
    if (note_ == leftover) {
      // The note this process read, and so holds: its program works.
      fs::remove(leftover / kNoteName, error);
      if (!error) {
        remove_staging(leftover);
      }
      continue;
    }
    // A note that came after this start looked waits for the start of the installation that
    // wrote it, which has let go of it for its restart. Any other, whatever it says or whatever
    // stands in its place, speaks of a swap that is over, since this version has reached its
    // listener.
    const Descriptor held(lock_folder(leftover, false));
    if (held.get() < 0 ||
        (!seen_.contains(leftover) &&
         fs::symlink_status(leftover / kNoteName, error).type() != fs::file_type::not_found)) {
      continue;
    }
    remove_staging(leftover);
  }
}

}  // namespace tavrinel::platform
