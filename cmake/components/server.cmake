# The WebSocket transport. Boost.Beast stays inside src/server.cpp: it compiles slowly.
tavrinel_library(server
  SOURCES src/server.cpp
  DEPS tv_session tv_pairing tv_runtime tv_asio)

tavrinel_test(server_address_test
  SOURCES tests/server_address_test.cpp
  DEPS tv_server)

# Test tooling of the whole-program tests: child processes with piped streams, temporary home
# folders, network namespaces made by the test itself, and the harness as a test drives it.
tavrinel_library(test_process
  SOURCES
    tests/e2e/child_process.cpp
    tests/e2e/net_namespace.cpp
    tests/e2e/temp_home.cpp
    tests/e2e/harness_fixture.cpp
  DEPS tv_testing_dirs nlohmann_json::nlohmann_json GTest::gtest)

tavrinel_test(child_process_test
  SOURCES tests/e2e/child_process_test.cpp
  DEPS tv_test_process)

tavrinel_test(server_framing_test
  SOURCES tests/server_framing_test.cpp
  DEPS tv_server tv_testing_session tv_test_process tv_atomic_file nlohmann_json::nlohmann_json)

# End to end through the harness and the test phone, which these tests start as programs.
tavrinel_test(phone_link_e2e_test
  SOURCES tests/e2e/phone_link_e2e_test.cpp
  DEPS tv_test_process)
add_dependencies(phone_link_e2e_test phone-link-harness test-phone)

# Admission for real, inside network namespaces that the test makes (needs root, as CI has).
tavrinel_test(listener_admission_test
  SOURCES tests/e2e/listener_admission_test.cpp
  DEPS tv_test_process)
add_dependencies(listener_admission_test phone-link-harness)

# What the road benches share, compiled once (it includes Beast, which compiles slowly).
if(TAVRINEL_BENCHMARKS)
  tavrinel_library(road_support
    SOURCES bench/road_support.cpp
    DEPS tv_server tv_testing_session)
endif()

# The whole road of one command over loopback WebSocket, beside bare Beast servers.
tavrinel_bench(road_bench
  SOURCES bench/road_bench.cpp
  DEPS tv_road_support)

# Many phones at once, the helper's side in a child process of its own (memory, idle CPU).
tavrinel_bench(road_fleet_bench
  SOURCES bench/road_fleet_bench.cpp
  DEPS tv_road_support)

# The road of one command stage by stage, with a table in ns per item at the end.
tavrinel_bench(road_stages_bench
  SOURCES bench/road_stages_bench.cpp
  DEPS tv_road_support tv_input_command)
