# The one random source (libsodium's generator).
tavrinel_library(random
  SOURCES src/random.cpp
  DEPS tv_runtime PkgConfig::SODIUM)

tavrinel_library(secure
  SOURCES src/secure.cpp
  DEPS tv_random tv_runtime PkgConfig::SODIUM)

# The phone's side of the exchange, for the test phone and tools only.
tavrinel_library(phone_side
  SOURCES src/phone_side.cpp
  DEPS tv_secure)

tavrinel_test(secure_test
  SOURCES tests/secure_test.cpp
  DEPS tv_secure tv_phone_side nlohmann_json::nlohmann_json)

tavrinel_bench(secure_bench
  SOURCES bench/secure_bench.cpp
  DEPS tv_secure tv_phone_side)
