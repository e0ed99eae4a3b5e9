# The WebSocket transport. Boost.Beast stays inside src/server.cpp: it compiles slowly.
tavrinel_library(server
  SOURCES src/server.cpp
  DEPS tv_session tv_pairing tv_runtime tv_asio)

tavrinel_test(server_address_test
  SOURCES tests/server_address_test.cpp
  DEPS tv_server)

# Test tooling of the whole-program tests: child processes with piped streams, and network
# namespaces made by the test itself.
tavrinel_library(test_process
  SOURCES tests/e2e/child_process.cpp tests/e2e/net_namespace.cpp)

tavrinel_test(server_framing_test
  SOURCES tests/server_framing_test.cpp
  DEPS tv_server tv_session_harness tv_test_process nlohmann_json::nlohmann_json)
