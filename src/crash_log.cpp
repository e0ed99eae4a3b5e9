#include "src/crash_log.h"

#include "src/app_names.h"
#include "src/atomic_file.h"
#include "src/runtime/clock.h"

#include <backtrace.h>
#include <cxxabi.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <span>
#include <vector>

namespace tavrinel {
namespace {

constexpr std::string_view kVersion = TAVRINEL_CRASH_LOG_VERSION;
constexpr std::string_view kUnknownFunction = "<unknown>";
constexpr std::string_view kHeaderStart = "[";
constexpr std::string_view kHeaderVersion = "] v";
constexpr std::string_view kHeaderPanicked = " panicked at ";
// The check reads only the end of the log: the last entry, whatever came before it. An entry is
// its header, a message and a backtrace of at most kMaxFrames frames, far less than this.
constexpr std::size_t kCheckedTail = 256 * 1024;
constexpr std::size_t kMaxFrames = 256;

backtrace_state* shared_backtrace_state() {
  // Built once, for every thread; it reads the program's own debug information.
  static backtrace_state* state = backtrace_create_state(nullptr, /*threaded=*/1, nullptr, nullptr);
  return state;
}

std::string demangle(const char* name) {
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> readable(
      abi::__cxa_demangle(name, nullptr, nullptr, &status), &std::free);
  return status == 0 && readable ? std::string(readable.get()) : std::string(name);
}

struct Frame {
  std::string function;
  std::string file;
  int line = 0;
};

// Where a panic enters the run time; the frames above it are the hook's own.
constexpr std::array<std::string_view, 2> kPanicEntries = {"tavrinel::panic(",
                                                           "tavrinel::report_escaped_exception("};

int on_frame(void* data, uintptr_t pc, const char* file, int line, const char* function) {
  auto& frames = *static_cast<std::vector<Frame>*>(data);
  Frame frame;
  if (function != nullptr) {
    frame.function = demangle(function);
  } else {
    // No debug information for this frame: the symbol table may still name it.
    backtrace_syminfo(
        shared_backtrace_state(), pc,
        [](void* out, uintptr_t, const char* symbol, uintptr_t, uintptr_t) {
          if (symbol != nullptr) {
            *static_cast<std::string*>(out) = demangle(symbol);
          }
        },
        [](void*, const char*, int) {}, &frame.function);
  }
  if (file != nullptr && line > 0) {
    frame.file = file;
    frame.line = line;
  }
  frames.push_back(std::move(frame));
  return frames.size() >= kMaxFrames ? 1 : 0;
}

std::string format_frames(std::span<const Frame> frames) {
  std::string text;
  int number = 0;
  for (const Frame& frame : frames) {
    char label[32];
    std::snprintf(label, sizeof label, "%4d: ", number++);
    text += label;
    text += frame.function.empty() ? kUnknownFunction : frame.function;
    text += '\n';
    if (!frame.file.empty()) {
      text += "             at " + frame.file + ":" + std::to_string(frame.line) + "\n";
    }
  }
  return text;
}

// Whether an entry's header starts at `at`: "[", digits, "] v", and " panicked at " later on the
// same line. A message line that merely starts with "[" is no header.
bool header_at(std::string_view text, std::size_t at) {
  std::string_view rest = text.substr(at);
  if (!rest.starts_with(kHeaderStart)) {
    return false;
  }
  rest.remove_prefix(kHeaderStart.size());
  const std::size_t digits = rest.find_first_not_of("0123456789");
  if (digits == 0 || digits == std::string_view::npos) {
    return false;
  }
  rest.remove_prefix(digits);
  if (!rest.starts_with(kHeaderVersion)) {
    return false;
  }
  const std::string_view line = rest.substr(0, rest.find('\n'));
  return line.find(kHeaderPanicked) != std::string_view::npos;
}

}  // namespace

std::string_view last_crash_entry(std::string_view log) {
  for (std::size_t end = log.size(); end > 0;) {
    const std::size_t line = log.rfind('\n', end - 1);
    const std::size_t start = line == std::string_view::npos ? 0 : line + 1;
    if (header_at(log, start)) {
      return log.substr(start);
    }
    if (line == std::string_view::npos) {
      break;
    }
    end = line;
  }
  return log;
}

std::optional<std::filesystem::path> crash_log_path(const platform::EnvLookup& env) {
  auto folder = platform::app_log_dir(kDisplayName, env);
  if (!folder) {
    return std::nullopt;
  }
  return *folder / kCrashLogFileName;
}

std::string capture_backtrace() {
  std::vector<Frame> frames;
  if (backtrace_state* state = shared_backtrace_state()) {
    backtrace_full(
        state, /*skip=*/0, on_frame, [](void*, const char*, int) {}, &frames);
  }
  // A backtrace taken inside the panic hook starts at the panic itself.
  const auto entry = std::find_if(frames.begin(), frames.end(), [](const Frame& frame) {
    return std::any_of(kPanicEntries.begin(), kPanicEntries.end(),
                       [&](std::string_view name) { return frame.function.starts_with(name); });
  });
  return format_frames(entry == frames.end() ? std::span<const Frame>(frames)
                                             : std::span<const Frame>(entry, frames.end()));
}

namespace {

// An entry's own lines never start with "[": only headers do, so a message or backtrace line
// that would look like the header of another entry is moved in by one space.
std::string entry_body(std::string_view text) {
  std::string body;
  body.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '[' && (i == 0 || text[i - 1] == '\n')) {
      body += ' ';
    }
    body += text[i];
  }
  return body;
}

}  // namespace

std::string format_crash_entry(std::uint64_t unix_seconds, const PanicInfo& info,
                               std::string_view backtrace) {
  std::string entry = "[" + std::to_string(unix_seconds) + "] v" + std::string(kVersion) +
                      " panicked at " + info.file + ":" + std::to_string(info.line) + ":" +
                      std::to_string(info.column);
  if (info.message) {
    entry += ":\n";
    entry += entry_body(*info.message);
  }
  entry += '\n';
  entry += entry_body(backtrace);
  entry += '\n';
  return entry;
}

void write_crash_entry(const PanicInfo& info, const platform::EnvLookup& env) {
  const auto path = crash_log_path(env);
  if (!path) {
    return;
  }
  std::error_code ignored;
  std::filesystem::create_directories(path->parent_path(), ignored);
  // Never through a link, and never into a FIFO or device that would block the panic.
  const int fd = ::open(path->c_str(),
                        O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0666);
  if (fd < 0) {
    return;
  }
  struct stat file {};
  if (::fstat(fd, &file) != 0 || !S_ISREG(file.st_mode)) {
    ::close(fd);
    return;
  }
  const std::string entry = format_crash_entry(rt::unix_now(), info, capture_backtrace());
  std::size_t written = 0;
  while (written < entry.size()) {
    const ssize_t n = ::write(fd, entry.data() + written, entry.size() - written);
    if (n <= 0) {
      break;
    }
    written += static_cast<std::size_t>(n);
  }
  ::close(fd);
}

PanicHook crash_log_hook(PanicHook previous) {
  shared_backtrace_state();
  return [previous = std::move(previous)](const PanicInfo& info) {
    write_crash_entry(info);
    if (previous) {
      previous(info);
    }
  };
}

PreviousCrash check_previous_crash(const platform::EnvLookup& env) {
  const auto path = crash_log_path(env);
  if (!path) {
    return {};
  }
  const FileContent log = read_file_tail(*path, kCheckedTail);
  if (!log.ok()) {
    return {};
  }
  std::error_code ignored;
  std::filesystem::rename(*path, path->parent_path() / kPreviousCrashLogFileName, ignored);

  // Only ASCII is searched for, so the bytes serve as they are, valid UTF-8 or not.
  const std::string_view text(reinterpret_cast<const char*>(log.bytes.data()), log.bytes.size());
  return PreviousCrash{.in_ble_package =
                           last_crash_entry(text).find(kBlePackageName) != std::string_view::npos};
}

}  // namespace tavrinel
