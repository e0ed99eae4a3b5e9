#pragma once

// A session clock that moves only when the test says so, so that the 90 s, 30 s and 800 ms
// limits of a session pass at once. Sleeps end and alarms ring when `advance` carries the time
// to their deadlines; `wait_for_sleepers` lets a test know that sessions have armed their limits
// before it moves the time.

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
  ManualSessionClock();

  std::chrono::steady_clock::time_point now() const override;
  rt::Task<void> sleep_until(std::chrono::steady_clock::time_point deadline) override;
  std::unique_ptr<SessionAlarm> alarm(boost::asio::any_io_executor executor,
                                      std::shared_ptr<rt::WakeUp> ring) override;

  // Moves the time forward, ends every sleep and rings every alarm whose deadline it reaches.
  void advance(std::chrono::steady_clock::duration step);

  // Blocks until at least `count` sleeps are waiting, or alarms armed by tasks now waiting on the
  // wake-up the alarm rings, whose deadlines lie `limit` or more from now; false when they did not
  // come. A task that armed its alarm and went on working (an answer it sent may be read before
  // it is idle again) is not counted until it waits again.
  bool wait_for_sleepers(std::chrono::steady_clock::duration limit, std::size_t count = 1) const;

  // What the clock and its alarms share; an alarm may outlive the clock's last other holder.
  struct Core;

 private:
  std::shared_ptr<Core> core_;
};

}  // namespace tavrinel::test
