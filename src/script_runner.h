#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/script_runner/script_runner.h"

namespace tavrinel {

// Runs one script through the system's script tool: its standard output decoded as UTF-8
// (invalid sequences replaced by U+FFFD) with white space trimmed at both ends, or nothing when
// the tool could not be started, failed or ran past its limit. Standard error is never used.
// Blocks; callers run it on the blocking pool.
std::optional<std::string> run_osascript(platform::ScriptRunner& runner, std::string_view script);

// The text without Unicode white space at either end.
std::string_view trim_white_space(std::string_view text);

}  // namespace tavrinel
