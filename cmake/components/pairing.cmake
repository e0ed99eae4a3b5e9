# The shared pairing state and the device file.
tavrinel_library(pairing
  SOURCES src/device_file.cpp src/device_file_writer.cpp src/pairing.cpp
  DEPS tv_atomic_file tv_random tv_utf8 tv_runtime nlohmann_json::nlohmann_json)

tavrinel_test(pairing_test
  SOURCES tests/pairing_device_file_test.cpp tests/pairing_state_test.cpp
  DEPS tv_pairing)

tavrinel_bench(pairing_bench
  SOURCES bench/pairing_bench.cpp
  DEPS tv_pairing)
