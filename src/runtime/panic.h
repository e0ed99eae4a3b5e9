#pragma once

#include <functional>
#include <optional>
#include <source_location>
#include <stdexcept>
#include <string>
#include <string_view>

namespace tavrinel {

// What a panic hook is told: where the panic happened, its message when it has one, and the
// backtrace of the thread at that point.
struct PanicInfo {
  std::optional<std::string> message;
  std::string file;
  unsigned line = 0;
  unsigned column = 0;
  std::string backtrace;
};

// Thrown by `panic` after the hook has run. Whoever owns the task or thread catches it and ends
// only that task or thread; in `main`'s own steps it ends the process.
class Panic : public std::runtime_error {
 public:
  explicit Panic(const PanicInfo& info);
  const PanicInfo& info() const { return info_; }

 private:
  PanicInfo info_;
};

using PanicHook = std::function<void(const PanicInfo&)>;

// Installs the hook that every later panic runs first (the crash log uses it). Thread-safe.
void set_panic_hook(PanicHook hook);

// A programming error: runs the hook, then throws `Panic`.
[[noreturn]] void panic(std::string_view message,
                        std::source_location where = std::source_location::current());

// Runs the hook for an exception that escaped a task or thread without being a `Panic` (it is
// reported as a panic with the exception's text) and does nothing for a `Panic`, whose hook has
// already run. For the catch-all of task and thread entries.
void report_escaped_exception(std::exception_ptr error,
                              std::source_location where = std::source_location::current());

}  // namespace tavrinel
