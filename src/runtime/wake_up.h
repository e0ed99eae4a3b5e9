#pragma once

// A latched wake-up of the notify-one kind: notify() stores one signal until a waiter takes it;
// several notifications before anyone takes it count as one. Made with std::make_shared and
// shared through std::shared_ptr; a task waiting on it keeps it alive.
// `wait()` may be raced with `||`: when it loses, the signal stays stored.
// A WakeUp can stand for several sources at once: channels, watches and one-shots notify it
// whenever they have something (`notify_on`), and a task that serves them all waits here alone,
// then looks at each source without waiting. Nothing is raced, so nothing is cancelled.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

#include "src/runtime/task.h"
#include "src/runtime/wait_list.h"

namespace tavrinel::rt {

class WakeUp : public std::enable_shared_from_this<WakeUp>, public detail::WakeObserver {
 public:
  WakeUp() = default;
  WakeUp(const WakeUp&) = delete;
  WakeUp& operator=(const WakeUp&) = delete;

  // Stores the signal (at most one) and wakes a waiter to take it.
  void notify();

  // Returns once a signal has been taken; at once when one is stored.
  Task<void> wait();

  // Takes a stored signal without waiting; false when there is none.
  bool try_take();

  // True while a task is parked in wait(): the task that serves this wake-up has run out of work.
  bool has_waiter();

 private:
  void on_wake() override { notify(); }

  std::mutex mutex_;
  // Set without the lock, so that a source that notifies again and again while the signal is
  // still stored (a busy link) costs one atomic operation; only setting it takes the lock, to
  // wake a waiter.
  std::atomic<bool> signalled_{false};
  detail::WaitList waiters_;
};

}  // namespace tavrinel::rt
