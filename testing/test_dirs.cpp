/*
 * Reads the two test folders from environment variables and throws when a value cannot be used,
 * instead of falling back to the working directory.
 */
#include "testing/test_dirs.h"

#include <cstdlib>
#include <stdexcept>
#include <string>

namespace tavrinel::test {

namespace {

std::filesystem::path folder_from(const char* variable) {
  const char* value = std::getenv(variable);
  // Null is tested first because getenv gives it for an unset variable; an empty value counts as
  // unset.
  if (value == nullptr || *value == '\0') {
    throw std::runtime_error(std::string(variable) +
                             " is not set: run the test through ctest, or set it to the folder");
  }
  std::filesystem::path folder(value);
  if (!folder.is_absolute()) {
    throw std::runtime_error(std::string(variable) + " is not an absolute path: " + value);
  }
  return folder;
}

}  // namespace

std::filesystem::path source_dir() {
  return folder_from("TAVRINEL_SOURCE_DIR");
}

std::filesystem::path binary_dir() {
  return folder_from("TAVRINEL_BINARY_DIR");
}

}  // namespace tavrinel::test
