/*
 * Parks each sleep on its own wake-up, which `advance` fires once the time moved by hand reaches
 * the deadline. One mutex guards the time and the sleepers, so a sleep either sees the new time or
 * is listed when `advance` looks.
 */
#include "tests/support/manual_session_clock.h"

#include <algorithm>

namespace tavrinel::test {

std::chrono::steady_clock::time_point ManualSessionClock::now() const {
  std::lock_guard lock(mutex_);
  return now_;
}

rt::Task<void> ManualSessionClock::sleep_until(std::chrono::steady_clock::time_point deadline) {
  const auto wake = std::make_shared<rt::WakeUp>();
  {
    std::lock_guard lock(mutex_);
    // Recorded even for a deadline already reached, since `wait_for_sleep_until` counts such a
    // sleep as started too.
    latest_deadline_ = std::max(latest_deadline_, deadline);
    started_.notify_all();
    if (now_ >= deadline) {
      co_return;
    }
    sleepers_.push_back(Sleeper{deadline, wake});
  }
  for (;;) {
    co_await wake->wait();
    if (now() >= deadline) {
      co_return;
    }
  }
}

void ManualSessionClock::advance(std::chrono::steady_clock::duration step) {
  std::vector<std::shared_ptr<rt::WakeUp>> due;
  {
    std::lock_guard lock(mutex_);
    now_ += step;
    std::erase_if(sleepers_, [&](const Sleeper& sleeper) {
      if (sleeper.deadline > now_) {
        return sleeper.wake.expired();
      }
      if (auto wake = sleeper.wake.lock()) {
        due.push_back(std::move(wake));
      }
      return true;
    });
  }
  // Notified after the mutex is released, because a woken sleep takes it again in `now()`.
  for (const auto& wake : due) {
    wake->notify();
  }
}

void ManualSessionClock::wait_for_sleep_until(
    std::chrono::steady_clock::time_point deadline) const {
  std::unique_lock lock(mutex_);
  started_.wait(lock, [&] { return latest_deadline_ >= deadline; });
}

void ManualSessionClock::wait_for_sleep(std::chrono::steady_clock::duration limit) const {
  wait_for_sleep_until(now() + limit);
}

}  // namespace tavrinel::test
