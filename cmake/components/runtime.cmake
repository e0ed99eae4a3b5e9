tavrinel_library(runtime
  SOURCES
    src/runtime/panic.cpp
    src/runtime/wait_list.cpp
    src/runtime/wake_up.cpp
    src/runtime/sleep.cpp
    src/runtime/clock.cpp
    src/runtime/blocking.cpp
    src/runtime/runtime.cpp
  DEPS tv_asio)

tavrinel_test(runtime_test
  SOURCES
    tests/runtime/panic_test.cpp
    tests/runtime/channel_test.cpp
    tests/runtime/watch_test.cpp
    tests/runtime/oneshot_test.cpp
    tests/runtime/wake_up_test.cpp
    tests/runtime/runtime_test.cpp
    tests/runtime/race_test.cpp
    tests/runtime/hand_over_test.cpp
    tests/runtime/blocking_test.cpp
    tests/runtime/unbounded_queue_test.cpp
    tests/runtime/clock_test.cpp
  DEPS tv_runtime)

tavrinel_bench(runtime_bench
  SOURCES bench/runtime_bench.cpp
  DEPS tv_runtime)
