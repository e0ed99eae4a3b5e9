# Phone sessions: the per-link record and its sending, the message handler and the session loop.
tavrinel_library(session
  SOURCES src/session.cpp src/session_handler.cpp
  DEPS tv_messages tv_secure tv_pairing tv_input_command tv_runtime nlohmann_json::nlohmann_json)

# The phone's side of the link (pairing, key agreement, boxes), for tests and tools.
tavrinel_library(test_phone
  SOURCES tests/support/test_phone.cpp
  DEPS tv_phone_side tv_messages nlohmann_json::nlohmann_json)

# Real sessions against fakes of the services they call, on a manual clock.
tavrinel_library(session_harness
  SOURCES
    tests/support/session_fakes.cpp
    tests/support/manual_session_clock.cpp
    tests/support/session_harness.cpp
  DEPS tv_session tv_test_phone)

tavrinel_test(session_test
  SOURCES
    tests/session_pairing_test.cpp
    tests/session_handler_test.cpp
    tests/session_commands_test.cpp
    tests/session_loop_test.cpp
  DEPS tv_session_harness)

tavrinel_bench(session_bench
  SOURCES bench/session_bench.cpp
  DEPS tv_session_harness)
