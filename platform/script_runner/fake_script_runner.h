#pragma once

// A script runner for tests: it answers each script from a table (a script it was not given
// fails) and records every script it was asked to run, in order, byte for byte.

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/script_runner/script_runner.h"

namespace tavrinel::platform {

class FakeScriptRunner final : public ScriptRunner {
 public:
  std::optional<std::string> run(std::string_view script) override;

  // What the tool prints for this script; nothing makes the script fail.
  void answer(std::string script, std::optional<std::string> output);

  std::vector<std::string> scripts() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::optional<std::string>, std::less<>> answers_;
  std::vector<std::string> scripts_;
};

}  // namespace tavrinel::platform
