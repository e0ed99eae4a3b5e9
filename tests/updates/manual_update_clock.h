#pragma once

// An update clock that moves only when the test says so: the wall clock and the sleeps of the
// periodic loop. `wait_until_armed` lets a test know that the loop has gone back to sleep after
// a step, so that what the step did can be looked at.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include "src/runtime/wake_up.h"
#include "src/updates.h"

namespace tavrinel::test {

class ManualUpdateClock final : public UpdateClock {
 public:
  // How long a test waits for the loop before it gives up: a guard against a hang only.
  static constexpr std::chrono::seconds kPatience{30};

  explicit ManualUpdateClock(WallTime start) : wall_(start) {}

  WallTime wall_now() const override {
    std::lock_guard lock(mutex_);
    return wall_;
  }

  rt::Task<void> sleep_for(std::chrono::milliseconds duration) override {
    const auto wake = std::make_shared<rt::WakeUp>();
    std::chrono::milliseconds deadline{};
    {
      std::lock_guard lock(mutex_);
      deadline = elapsed_ + duration;
      sleepers_.push_back(Sleeper{deadline, wake});
      changed_.notify_all();
    }
    for (;;) {
      co_await wake->wait();
      std::lock_guard lock(mutex_);
      if (elapsed_ >= deadline) {
        co_return;
      }
    }
  }

  // Moves the wall clock and the sleeps forward together.
  void advance(std::chrono::milliseconds step) {
    std::vector<std::shared_ptr<rt::WakeUp>> due;
    {
      std::lock_guard lock(mutex_);
      elapsed_ += step;
      wall_ += step;
      std::erase_if(sleepers_, [&](const Sleeper& sleeper) {
        if (sleeper.deadline > elapsed_) {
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

  // Sets the wall clock alone (the user changed the time).
  void set_wall(WallTime at) {
    std::lock_guard lock(mutex_);
    wall_ = at;
  }

  // Blocks until a sleep is waiting that the clock has not yet reached; false after kPatience.
  bool wait_until_armed() const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kPatience, [&] {
      for (const auto& sleeper : sleepers_) {
        if (sleeper.deadline > elapsed_ && !sleeper.wake.expired()) {
          return true;
        }
      }
      return false;
    });
  }

 private:
  struct Sleeper {
    std::chrono::milliseconds deadline;
    std::weak_ptr<rt::WakeUp> wake;
  };

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  WallTime wall_;
  std::chrono::milliseconds elapsed_{};
  std::vector<Sleeper> sleepers_;
};

}  // namespace tavrinel::test
