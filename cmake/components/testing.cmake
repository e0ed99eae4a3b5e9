# Code the helper never links: the phone's side of the link, the fakes of the services that
# sessions call and the wiring of a session context around them. Tests, tools and benchmarks
# link these; nothing in src/ does.

# Where a test finds the source and build trees.
tavrinel_library(testing_dirs SOURCES testing/test_dirs.cpp)

# The phone's half of the cryptography and the test phone that speaks the protocol with it.
tavrinel_library(testing_phone
  SOURCES testing/phone_side.cpp testing/test_phone.cpp
  DEPS tv_secure tv_messages nlohmann_json::nlohmann_json)

# A phone's WebSocket connection (Beast, on a thread of its own).
tavrinel_library(testing_phone_connection
  SOURCES testing/phone_connection.cpp
  DEPS tv_asio)

# Real sessions against fakes of the services they call, on a manual clock or the system's.
tavrinel_library(testing_session
  SOURCES
    testing/session_fakes.cpp
    testing/manual_session_clock.cpp
    testing/session_context.cpp
    testing/session_harness.cpp
  DEPS tv_session tv_testing_phone)
