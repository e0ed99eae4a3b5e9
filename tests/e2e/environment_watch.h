#pragma once

// The environment watch that a test loads into the helper (environment_watch.cpp): its library
// and the beginning of each line it writes.

#include <string>
#include <string_view>

#include "testing/test_dirs.h"

namespace tavrinel::test {

inline constexpr std::string_view kLateChange = "environment changed too late: ";

inline std::string environment_watch_library() {
  return (binary_dir() / "libenvironment-watch.so").string();
}

}  // namespace tavrinel::test
