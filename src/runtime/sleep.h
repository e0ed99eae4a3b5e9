#pragma once

// Sleeps for tasks, on the monotonic clock. Use these (not raw Asio timers) as the time limit in
// a race of waits (`co_await (rx.receive() || sleep_for(30s))`): they take part in the rules that
// let the other waits lose nothing (see wait_list.h).

#include <chrono>

#include "src/runtime/task.h"

namespace tavrinel::rt {

Task<void> sleep_for(std::chrono::milliseconds duration);
Task<void> sleep_until(std::chrono::steady_clock::time_point deadline);

}  // namespace tavrinel::rt
