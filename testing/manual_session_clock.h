#pragma once

// A session clock that moves only when the test says so, so that the 90 s, 30 s and 800 ms
// limits of a session pass at once. Sleeps end when `advance` carries the time to their
// deadline; `wait_for_sleepers` lets a test know that sessions have armed their limits before
// it moves the time.

#include <chrono>
#include <condition_variable>
#include <cstddef>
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

  // Blocks until at least `count` sleeps are waiting whose deadlines lie `limit` or more from
  // now; false when they did not come.
  bool wait_for_sleepers(std::chrono::steady_clock::duration limit, std::size_t count = 1) const;

 private:
  struct Sleeper {
    std::chrono::steady_clock::time_point deadline;
    std::weak_ptr<rt::WakeUp> wake;
  };

  mutable std::mutex mutex_;
  mutable std::condition_variable started_;
  std::chrono::steady_clock::time_point now_{};
  std::vector<Sleeper> sleepers_;
};

}  // namespace tavrinel::test
