# Lines to the standard error, each written whole while other threads write theirs.
tavrinel_test(error_line_test
  SOURCES tests/error_line_test.cpp)
