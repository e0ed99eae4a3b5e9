#pragma once

// The crash log: every panic appends one entry to crash.log in the helper's log folder; at the
// next start the log is moved to crash.prev.log, and Bluetooth LE starts switched off when the
// last entry came from the Bluetooth LE peripheral package.

#include "platform/paths/paths.h"
#include "src/runtime/panic.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tavrinel {

inline constexpr std::string_view kCrashLogFileName = "crash.log";
inline constexpr std::string_view kPreviousCrashLogFileName = "crash.prev.log";
// The Bluetooth LE peripheral package, as its source paths and function names carry it.
inline constexpr std::string_view kBlePackageName = "vesselink";

// crash.log in the log folder; nullopt when no home folder is known.
std::optional<std::filesystem::path> crash_log_path(
    const platform::EnvLookup& env = platform::process_env);

// The calling thread's backtrace, from the panic on when it is taken inside a panic hook: for each
// frame "%4u: <function>" ("<unknown>" without a name) and, where the source place is known, a line
// of thirteen spaces, "at " and file:line; every line ends with a line break.
std::string capture_backtrace();

// One entry: "[<unix seconds>] v<version> panicked at FILE:LINE:COL", then ":" and a line break and
// the message when there is one; a line break, the backtrace and a line break.
std::string format_crash_entry(std::uint64_t unix_seconds, const PanicInfo& info,
                               std::string_view backtrace);

// Appends the entry of this panic to the crash log, creating its folder when missing. Every
// failure is ignored: a panic must go on whatever the log does.
void write_crash_entry(const PanicInfo& info,
                       const platform::EnvLookup& env = platform::process_env);

// The process-wide panic hook: the crash-log entry, then `previous` (the hook that was installed
// before) with the same panic.
PanicHook crash_log_hook(PanicHook previous);

// The last entry of a crash log: from the start of its last header line ("[" digits "] v" ...
// " panicked at " ...) to the end; the whole text when no header is found.
std::string_view last_crash_entry(std::string_view log);

// What the previous run's crash log says.
struct PreviousCrash {
  // The last crash was in the Bluetooth LE package: start-up then switches `ble_enabled` off.
  bool in_ble_package = false;
};

// Moves the previous crash log to crash.prev.log and tells whether its last entry names the
// Bluetooth LE package. A log that is not valid UTF-8 is looked at all the same, so it never
// stays in place to grow. Only a regular file is read (a FIFO or device at the path is left
// alone), and only its end.
PreviousCrash check_previous_crash(const platform::EnvLookup& env = platform::process_env);

}  // namespace tavrinel
