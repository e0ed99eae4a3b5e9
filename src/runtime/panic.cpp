/*
 * Turns a panic into a report to one process-wide hook, followed by a C++ exception that unwinds
 * the caller. Exceptions that reach the edge of a thread's work come in through
 * report_escaped_exception, which sends them to the same hook and ends them there.
 */
#include "src/runtime/panic.h"

#include <execinfo.h>

#include <array>
#include <cstdlib>
#include <memory>
#include <mutex>

namespace tavrinel {
namespace {

std::mutex hook_mutex;
PanicHook installed_hook;

std::string capture_backtrace() {
  std::array<void*, 64> frames{};
  const int count = ::backtrace(frames.data(), static_cast<int>(frames.size()));
  if (count <= 0) {
    return "(no backtrace)";
  }
  // backtrace_symbols returns a single malloc block, so freeing the array frees the strings too.
  // It may return null, in which case each frame is printed as "?".
  std::unique_ptr<char*, decltype(&std::free)> symbols(::backtrace_symbols(frames.data(), count),
                                                       &std::free);
  std::string text;
  for (int i = 0; i < count; ++i) {
    text += "  ";
    text += std::to_string(i);
    text += ": ";
    text += symbols ? symbols.get()[i] : "?";
    if (i + 1 < count) {
      text += '\n';
    }
  }
  return text;
}

std::string describe(const PanicInfo& info) {
  std::string text = "panicked at " + info.file + ":" + std::to_string(info.line) + ":" +
                     std::to_string(info.column);
  if (info.message) {
    text += ": " + *info.message;
  }
  return text;
}

void run_hook(const PanicInfo& info) {
  PanicHook hook;
  {
    std::lock_guard lock(hook_mutex);
    // Called from a copy, with the mutex released, so that a hook may itself call set_panic_hook
    // without deadlock.
    hook = installed_hook;
  }
  if (!hook) {
    return;
  }
  // A hook that fails must not turn a panic into a crash of the whole process.
  try {
    hook(info);
  } catch (...) {
  }
}

PanicInfo make_info(std::optional<std::string> message, const std::source_location& where) {
  PanicInfo info;
  info.message = std::move(message);
  info.file = where.file_name();
  info.line = where.line();
  info.column = where.column();
  info.backtrace = capture_backtrace();
  return info;
}

}  // namespace

Panic::Panic(const PanicInfo& info) : std::runtime_error(describe(info)), info_(info) {}

void set_panic_hook(PanicHook hook) {
  std::lock_guard lock(hook_mutex);
  installed_hook = std::move(hook);
}

void panic(std::string_view message, std::source_location where) {
  PanicInfo info = make_info(std::string(message), where);
  // Runs before the throw, while the panicking stack is still intact.
  run_hook(info);
  throw Panic(info);
}

void report_escaped_exception(std::exception_ptr error, std::source_location where) {
  try {
    // Rethrowing is how the type behind an exception_ptr is found. A Panic is swallowed silently
    // because panic() has already run the hook for it; for others the backtrace shows this
    // reporting call, not the original throw.
    std::rethrow_exception(error);
  } catch (const Panic&) {
  } catch (const std::exception& e) {
    run_hook(make_info(std::string(e.what()), where));
  } catch (...) {
    run_hook(make_info(std::nullopt, where));
  }
}

}  // namespace tavrinel
