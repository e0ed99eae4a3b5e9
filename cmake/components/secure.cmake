# The one random source (libsodium's generator).
tavrinel_library(random
  SOURCES src/random.cpp
  DEPS tv_runtime PkgConfig::SODIUM)

tavrinel_library(secure
  SOURCES src/secure.cpp
  DEPS tv_random tv_runtime PkgConfig::SODIUM)

tavrinel_test(secure_test
  SOURCES tests/secure_test.cpp
  DEPS tv_secure tv_testing_phone nlohmann_json::nlohmann_json)

tavrinel_bench(secure_bench
  SOURCES bench/secure_bench.cpp
  DEPS tv_secure tv_testing_phone)
