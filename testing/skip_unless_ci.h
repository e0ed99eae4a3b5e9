#pragma once

// For a test that needs a tool or service this machine may lack: skipped here, but failed under
// CI, where scripts/setup installs everything and every service must start.

#include <gtest/gtest.h>

#include <cstdlib>

#define SKIP_UNLESS_CI(reason)          \
  do {                                  \
    if (std::getenv("CI") != nullptr) { \
      FAIL() << (reason);               \
    }                                   \
    GTEST_SKIP() << (reason);           \
  } while (false)
