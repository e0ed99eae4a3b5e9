/*
 * Sleeps and alarms register a deadline in one shared, mutex-guarded core, and moving the time
 * collects those that have come due and notifies them. A sleep is a one-time entry that its
 * coroutine keeps alive, while an alarm stays registered for its whole life and is armed anew by
 * each set. Notifications go out after the mutex is released, since woken code may call back into
 * the clock. A test first waits for the deadlines it expects, then advances.
 */
#include "testing/manual_session_clock.h"

#include "testing/session_fakes.h"

#include <algorithm>
#include <utility>

namespace tavrinel::test {

using TimePoint = std::chrono::steady_clock::time_point;

namespace {

struct Sleeper {
  TimePoint deadline;
  // Weak because the sleeping coroutine owns the wake-up: when its frame is destroyed early, this
  // expires and the entry no longer counts.
  std::weak_ptr<rt::WakeUp> wake;
};

struct AlarmEntry {
  TimePoint deadline{};
  bool armed = false;
  std::shared_ptr<rt::WakeUp> ring;
};

}  // namespace

struct ManualSessionClock::Core {
  mutable std::mutex mutex;
  mutable std::condition_variable started;
  TimePoint now{};
  std::vector<Sleeper> sleepers;
  std::vector<std::shared_ptr<AlarmEntry>> alarms;
};

namespace {

class ManualAlarm final : public SessionAlarm {
 public:
  ManualAlarm(std::shared_ptr<ManualSessionClock::Core> core, std::shared_ptr<rt::WakeUp> ring)
      : core_(std::move(core)), entry_(std::make_shared<AlarmEntry>()) {
    entry_->ring = std::move(ring);
    std::lock_guard lock(core_->mutex);
    core_->alarms.push_back(entry_);
  }
  ManualAlarm(const ManualAlarm&) = delete;
  ManualAlarm& operator=(const ManualAlarm&) = delete;
  ~ManualAlarm() override {
    std::lock_guard lock(core_->mutex);
    std::erase(core_->alarms, entry_);
  }

  void set(TimePoint deadline) override {
    bool due = false;
    {
      std::lock_guard lock(core_->mutex);
      entry_->deadline = deadline;
      // A deadline already reached rings at once and stays unarmed, so a later advance does not
      // ring it again.
      due = core_->now >= deadline;
      entry_->armed = !due;
      core_->started.notify_all();
    }
    if (due) {
      entry_->ring->notify();
    }
  }

 private:
  std::shared_ptr<ManualSessionClock::Core> core_;
  std::shared_ptr<AlarmEntry> entry_;
};

}  // namespace

ManualSessionClock::ManualSessionClock() : core_(std::make_shared<Core>()) {}

TimePoint ManualSessionClock::now() const {
  std::lock_guard lock(core_->mutex);
  return core_->now;
}

rt::Task<void> ManualSessionClock::sleep_until(TimePoint deadline) {
  const auto wake = std::make_shared<rt::WakeUp>();
  {
    // The time check and the registration share one lock, so an advance either comes first and is
    // seen here or finds the sleeper in the list.
    std::lock_guard lock(core_->mutex);
    if (core_->now >= deadline) {
      co_return;
    }
    std::erase_if(core_->sleepers, [](const Sleeper& sleeper) { return sleeper.wake.expired(); });
    core_->sleepers.push_back(Sleeper{deadline, wake});
    core_->started.notify_all();
  }
  for (;;) {
    // Awaited with the mutex released; the time is checked again after each wake-up, so an early
    // one only leads to another wait.
    co_await wake->wait();
    if (now() >= deadline) {
      co_return;
    }
  }
}

std::unique_ptr<SessionAlarm> ManualSessionClock::alarm(boost::asio::any_io_executor,
                                                        std::shared_ptr<rt::WakeUp> ring) {
  return std::make_unique<ManualAlarm>(core_, std::move(ring));
}

void ManualSessionClock::advance(std::chrono::steady_clock::duration step) {
  std::vector<std::shared_ptr<rt::WakeUp>> due;
  {
    std::lock_guard lock(core_->mutex);
    core_->now += step;
    // With now at 10 s and a step of 20 s, a sleeper due at 30 s is woken and removed, while one
    // due at 31 s stays unless its wake-up has expired.
    std::erase_if(core_->sleepers, [&](const Sleeper& sleeper) {
      if (sleeper.deadline > core_->now) {
        return sleeper.wake.expired();
      }
      if (auto wake = sleeper.wake.lock()) {
        due.push_back(std::move(wake));
      }
      return true;
    });
    for (const auto& alarm : core_->alarms) {
      if (alarm->armed && alarm->deadline <= core_->now) {
        // One ring per set: the alarm stays silent until its owner arms it again.
        alarm->armed = false;
        due.push_back(alarm->ring);
      }
    }
  }
  for (const auto& wake : due) {
    wake->notify();
  }
}

bool ManualSessionClock::wait_for_sleepers(std::chrono::steady_clock::duration limit,
                                           std::size_t count) const {
  std::unique_lock lock(core_->mutex);
  // At time 0 with a limit of 30 s, a deadline at 30 s counts and one at 800 ms does not, so short
  // waits cannot stand in for the long one.
  const auto deadline = core_->now + limit;
  const auto ready = [&] {
    const auto sleeping = std::count_if(
        core_->sleepers.begin(), core_->sleepers.end(),
        [&](const Sleeper& s) { return s.deadline >= deadline && !s.wake.expired(); });
    const auto armed = std::count_if(
        core_->alarms.begin(), core_->alarms.end(), [&](const auto& alarm) {
          return alarm->armed && alarm->deadline >= deadline && alarm->ring->has_waiter();
        });
    return static_cast<std::size_t>(sleeping + armed) >= count;
  };
  // A task that starts waiting on its wake-up tells no one here: looked at again every
  // millisecond, besides whenever a sleep or an alarm is set.
  const auto give_up = std::chrono::steady_clock::now() + kHangGuard;
  while (!ready()) {
    // Measured in real time, because the manual time may stand still during this wait.
    if (std::chrono::steady_clock::now() >= give_up) {
      return false;
    }
    core_->started.wait_for(lock, std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace tavrinel::test
