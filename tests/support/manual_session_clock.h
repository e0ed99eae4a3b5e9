#pragma once

// A session clock that moves only when the test says so, so that the 90 s, 30 s and 800 ms
// limits of a session pass at once. Sleeps end when `advance` carries the time to their
// deadline; `wait_for_sleep_until` lets a test know that a session has armed a limit before it
// moves the time.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include "src/runtime/wake_up.h"
#include "src/session.h"

namespace tavrinel::test {

class ManualSessionClock final : public SessionClock {
 public:
  std::chrono::steady_clock::time_point now() const override;
  rt::Task<void> sleep_until(std::chrono::steady_clock::time_point deadline) override;

  // Moves the time forward and ends every sleep whose deadline it reaches.
  void advance(std::chrono::steady_clock::duration step);

  // Blocks until a sleep has been started whose deadline is `deadline` or later.
  void wait_for_sleep_until(std::chrono::steady_clock::time_point deadline) const;
  // The same for a deadline `limit` from now.
  void wait_for_sleep(std::chrono::steady_clock::duration limit) const;

 private:
  struct Sleeper {
    std::chrono::steady_clock::time_point deadline;
    std::weak_ptr<rt::WakeUp> wake;
  };

  mutable std::mutex mutex_;
  mutable std::condition_variable started_;
  std::chrono::steady_clock::time_point now_{};
  std::chrono::steady_clock::time_point latest_deadline_{};
  std::vector<Sleeper> sleepers_;
};

}  // namespace tavrinel::test
