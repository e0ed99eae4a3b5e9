#include "src/crash_log.h"

#include "src/app_names.h"
#include "src/atomic_file.h"
#include "src/pairing.h"

#include <backtrace.h>
#include <cxxabi.h>
#include <fcntl.h>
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
constexpr std::string_view kEntryBoundary = "\n[";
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

std::uint64_t unix_seconds_now() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
  return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

}  // namespace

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

std::string format_crash_entry(std::uint64_t unix_seconds, const PanicInfo& info,
                               std::string_view backtrace) {
  std::string entry = "[" + std::to_string(unix_seconds) + "] v" + std::string(kVersion) +
                      " panicked at " + info.file + ":" + std::to_string(info.line) + ":" +
                      std::to_string(info.column);
  if (info.message) {
    entry += ":\n";
    entry += *info.message;
  }
  entry += '\n';
  entry += backtrace;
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
  const int fd = ::open(path->c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) {
    return;
  }
  const std::string entry = format_crash_entry(unix_seconds_now(), info, capture_backtrace());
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

void check_previous_crash(AppState& state, const platform::EnvLookup& env) {
  const auto path = crash_log_path(env);
  if (!path) {
    return;
  }
  const FileContent log = read_whole_file(*path);
  if (!log.ok()) {
    return;
  }
  std::error_code ignored;
  std::filesystem::rename(*path, path->parent_path() / kPreviousCrashLogFileName, ignored);

  // Only ASCII is searched for, so the bytes serve as they are, valid UTF-8 or not.
  const std::string_view text(reinterpret_cast<const char*>(log.bytes.data()), log.bytes.size());
  const std::size_t boundary = text.rfind(kEntryBoundary);
  const std::string_view last_entry =
      boundary == std::string_view::npos ? text : text.substr(boundary + 1);
  if (last_entry.find(kBlePackageName) != std::string_view::npos) {
    state.set_ble_enabled(false);
  }
}

}  // namespace tavrinel
