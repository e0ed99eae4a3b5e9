tavrinel_library(messages
  SOURCES src/base64.cpp src/messages.cpp
  DEPS nlohmann_json::nlohmann_json tv_secure tv_utf8 tv_runtime)

tavrinel_test(messages_test
  SOURCES tests/base64_test.cpp tests/messages_test.cpp tests/messages_writer_test.cpp
  DEPS tv_messages)

tavrinel_bench(messages_bench
  SOURCES bench/messages_bench.cpp
  DEPS tv_messages)
