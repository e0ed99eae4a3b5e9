# The shared pairing state, the device file and the helper's own file utilities.
tavrinel_library(pairing
  SOURCES src/atomic_file.cpp src/device_file.cpp src/pairing.cpp
  DEPS tv_utf8 tv_runtime nlohmann_json::nlohmann_json PkgConfig::SODIUM)

tavrinel_test(pairing_test
  SOURCES tests/pairing_device_file_test.cpp tests/pairing_state_test.cpp
  DEPS tv_pairing)

tavrinel_bench(pairing_bench
  SOURCES bench/pairing_bench.cpp
  DEPS tv_pairing)
