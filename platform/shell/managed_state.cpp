/*
 * Holds the non-template parts of managed state and the guarded run of the setup step.
 */
#include "platform/shell/managed_state.h"

#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "platform/shell/shell_builder.h"
#include "src/runtime/panic.h"

namespace tavrinel::platform {

std::vector<std::string> ManagedState::registration_order() const {
  // The caller gets a copy made under the lock, so later registrations cannot disturb it.
  std::lock_guard lock(mutex_);
  return order_;
}

void ManagedState::missing(std::string_view name) {
  panic("state not managed for field `" + std::string(name) +
        "`; call manage() on the shell before using it");
}

void run_setup_or_end(const SetupStep& step, std::shared_ptr<Shell> shell) {
  try {
    if (step) {
      if (auto done = step(std::move(shell)); !done) {
        panic(done.error().message);
      }
    }
  } catch (...) {
    report_escaped_exception(std::current_exception());
    // `_Exit` flushes no streams and runs no destructors, so buffered output must go out first.
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
    std::_Exit(101);
  }
}

}  // namespace tavrinel::platform
