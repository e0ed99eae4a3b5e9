# The platform layers the input thread posts through and reads from: event posting, pointer
# state, keyboard layouts and the main thread. Interfaces, fakes and the main loop need nothing
# of the system; the X11 implementations live in a library of their own, the only one that links
# X11 and XTest.
tavrinel_library(platform_input
  SOURCES
    platform/events/event_recorder.cpp
    platform/keyboard_layout/keyboard_layout.cpp
    platform/main_thread/main_loop.cpp
  DEPS Threads::Threads)

pkg_check_modules(TV_X11_INPUT REQUIRED IMPORTED_TARGET x11 xtst)
tavrinel_library(platform_x11_input
  SOURCES
    platform/events/x11_display.cpp
    platform/events/x11_event_poster.cpp
    platform/pointer/x11_pointer_state.cpp
  DEPS tv_platform_input PkgConfig::TV_X11_INPUT)

tavrinel_test(platform_input_test
  SOURCES tests/platform/main_thread_loop_test.cpp
  DEPS tv_platform_input)
