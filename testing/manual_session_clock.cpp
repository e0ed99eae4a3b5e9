#include "testing/manual_session_clock.h"

#include "testing/session_fakes.h"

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
    if (now_ >= deadline) {
      co_return;
    }
    std::erase_if(sleepers_, [](const Sleeper& sleeper) { return sleeper.wake.expired(); });
    sleepers_.push_back(Sleeper{deadline, wake});
    started_.notify_all();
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
  for (const auto& wake : due) {
    wake->notify();
  }
}

bool ManualSessionClock::wait_for_sleepers(std::chrono::steady_clock::duration limit,
                                           std::size_t count) const {
  std::unique_lock lock(mutex_);
  const auto deadline = now_ + limit;
  return started_.wait_for(lock, kHangGuard, [&] {
    const auto armed = std::count_if(sleepers_.begin(), sleepers_.end(), [&](const Sleeper& s) {
      return s.deadline >= deadline && !s.wake.expired();
    });
    return static_cast<std::size_t>(armed) >= count;
  });
}

}  // namespace tavrinel::test
