# Input events: the vocabulary from the sessions to the input thread, and the input queue.
tavrinel_library(input_event
  SOURCES src/input_event.cpp
  DEPS tv_messages tv_runtime tv_utf8)

tavrinel_test(input_event_test
  SOURCES tests/input_event_test.cpp
  DEPS tv_input_event)
