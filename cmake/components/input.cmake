# The input thread and its injector.
tavrinel_library(input
  SOURCES src/input.cpp src/input_key_code.cpp
  DEPS tv_input_event tv_platform_input tv_runtime tv_utf8)

tavrinel_test(input_test
  SOURCES tests/input_injector_test.cpp tests/input_thread_test.cpp
  DEPS tv_input)

# The input thread on an X server (the helper on Linux, and `--input x11` of the harness).
tavrinel_library(input_x11
  SOURCES src/input_x11.cpp
  DEPS tv_input tv_platform_x11_input)

# The whole chain under an X server that the test starts itself, and the harness typing there.
tavrinel_library(xvfb
  SOURCES tests/e2e/xvfb.cpp
  DEPS tv_test_process)

tavrinel_test(x11_input_test
  SOURCES tests/e2e/x11_input_test.cpp
  DEPS tv_input_x11 tv_xvfb tv_test_process PkgConfig::TV_X11_INPUT)
add_dependencies(x11_input_test phone-link-harness test-phone)

tavrinel_bench(input_bench
  SOURCES bench/input_bench.cpp
  DEPS tv_input tv_input_command)

tavrinel_bench(x11_input_bench
  SOURCES bench/x11_input_bench.cpp
  DEPS tv_platform_x11_input tv_xvfb)
