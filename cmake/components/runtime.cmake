tavrinel_library(runtime
  SOURCES src/runtime/panic.cpp
  DEPS tv_asio)

tavrinel_test(runtime_test
  SOURCES tests/runtime/panic_test.cpp
  DEPS tv_runtime)
