# Phone sessions: the per-link record and its sending, the message handler and the session loop.
tavrinel_library(session
  SOURCES src/session.cpp src/session_handler.cpp
  DEPS tv_messages tv_secure tv_pairing tv_input_command tv_runtime nlohmann_json::nlohmann_json)

tavrinel_test(session_test
  SOURCES
    tests/session_pairing_test.cpp
    tests/session_handler_test.cpp
    tests/session_commands_test.cpp
    tests/session_loop_test.cpp
  DEPS tv_testing_session)

tavrinel_bench(session_bench
  SOURCES bench/session_bench.cpp
  DEPS tv_testing_session)
