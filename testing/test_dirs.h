#pragma once

// Where a test finds the source tree and the build tree. ctest gives every test both folders in
// the environment (TAVRINEL_SOURCE_DIR, TAVRINEL_BINARY_DIR) rather than compiling them into the
// test, so that test objects hold no absolute path and a clone in another folder takes them from
// the compiler cache.

#include <filesystem>

namespace tavrinel::test {

// Each throws std::runtime_error, naming the variable, when it is unset, empty or not an
// absolute path (the test was not started by ctest).
std::filesystem::path source_dir();
std::filesystem::path binary_dir();

}  // namespace tavrinel::test
