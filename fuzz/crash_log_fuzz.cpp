// The crash log, read at start-up to tell whether the last crash came from the Bluetooth LE
// package. Its earlier entries and the panic messages and backtraces in them may hold anything;
// the entry written last must be read as the last entry whatever it holds.
//
// Input: a byte choosing where the last panic happened, the panic message, the function names of
// the backtrace, then the log's earlier content.

#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "src/crash_log.h"

using namespace tavrinel;

namespace {

// Texts that do not name the package, so only the entry's panic place decides.
std::string without_package(std::string text) {
  for (std::size_t at; (at = text.find(kBlePackageName)) != std::string::npos;) {
    text.erase(at, kBlePackageName.size());
  }
  return text;
}

const std::filesystem::path& state_home() {
  static const std::filesystem::path folder = [] {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "tavrinel-crash-log-fuzz-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      fuzz::fail("cannot make a temporary folder");
    }
    return std::filesystem::path(pattern);
  }();
  static const bool removed_at_exit = [] {
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(folder, ignored);
    });
    return true;
  }();
  (void)removed_at_exit;
  return folder;
}

std::optional<std::string> env(const char* name) {
  if (std::string_view(name) == "XDG_STATE_HOME") {
    return state_home().string();
  }
  if (std::string_view(name) == "HOME") {
    return state_home().string();
  }
  return std::nullopt;
}

// A backtrace as capture_backtrace writes one: every line a numbered frame, so only the panic
// message is free text.
std::string as_backtrace(std::string_view names) {
  std::string backtrace;
  for (std::size_t start = 0; start < names.size();) {
    const std::size_t end = std::min(names.find('\n', start), names.size());
    backtrace += "   0: ";
    backtrace += names.substr(start, end - start);
    backtrace += '\n';
    start = end + 1;
  }
  return backtrace;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Parts parts(data, size);
  const bool in_package = parts.byte() % 2 == 1;
  PanicInfo info;
  info.file = in_package ? "vendor/" + std::string(kBlePackageName) + "/src/peripheral.cpp"
                         : "src/server.cpp";
  info.line = 42;
  info.column = 7;
  if (std::string message = without_package(parts.short_text()); !message.empty()) {
    info.message = std::move(message);
  }
  const std::string backtrace = as_backtrace(without_package(parts.short_text()));
  std::string earlier = parts.rest();
  if (!earlier.empty() && earlier.back() != '\n') {
    earlier += '\n';  // every entry ends with a line break
  }

  const auto log_path = crash_log_path(env);
  fuzz::check(log_path.has_value(), "no crash log path");
  std::filesystem::create_directories(log_path->parent_path());
  {
    std::ofstream log(*log_path, std::ios::binary | std::ios::trunc);
    log << earlier << format_crash_entry(1700000000, info, backtrace);
  }
  const PreviousCrash previous = check_previous_crash(env);
  fuzz::check(!std::filesystem::exists(*log_path), "the crash log was not moved aside");
  fuzz::check(previous.in_ble_package == in_package,
              in_package ? "a last crash in the package was missed"
                         : "a last crash elsewhere was taken for one in the package");
  return 0;
}
