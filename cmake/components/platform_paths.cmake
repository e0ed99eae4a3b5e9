# Where the helper's files go: the XDG data and state folders.
tavrinel_library(platform_paths SOURCES platform/paths/paths.cpp)

tavrinel_test(platform_paths_test
  SOURCES tests/platform/paths_test.cpp
  DEPS tv_platform_paths)
