/*
 * Looks each script up in a table under one mutex, so a test may set answers while other threads
 * run scripts.
 */
#include "platform/script_runner/fake_script_runner.h"

namespace tavrinel::platform {

std::optional<std::string> FakeScriptRunner::run(std::string_view script) {
  std::lock_guard lock(mutex_);
  // Recorded before the lookup, so scripts that fail are in the list too.
  scripts_.emplace_back(script);
  const auto found = answers_.find(script);
  return found == answers_.end() ? std::nullopt : found->second;
}

void FakeScriptRunner::answer(std::string script, std::optional<std::string> output) {
  std::lock_guard lock(mutex_);
  answers_[std::move(script)] = std::move(output);
}

std::vector<std::string> FakeScriptRunner::scripts() const {
  std::lock_guard lock(mutex_);
  return scripts_;
}

}  // namespace tavrinel::platform
