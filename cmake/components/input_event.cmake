# Input events: the vocabulary from the sessions to the input thread, and the input queue.
tavrinel_library(input_event
  SOURCES src/input_event.cpp
  DEPS tv_runtime)

tavrinel_test(input_event_test
  SOURCES tests/input_event_test.cpp
  DEPS tv_input_event)

# Phone commands as input events: the only part of input that knows the phone's messages.
tavrinel_library(input_command
  SOURCES src/input_command.cpp
  DEPS tv_input_event tv_messages tv_utf8)

tavrinel_test(input_command_test
  SOURCES tests/input_command_test.cpp
  DEPS tv_input_command)
