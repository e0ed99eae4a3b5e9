#pragma once

// A test double of the main thread. It runs each job at once on the calling thread, refuses it
// as a loop that has ended would, or stalls: keeps it unrun until the test runs or drops it.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "platform/main_thread/main_thread.h"

namespace tavrinel::platform {

class FakeMainThread final : public MainThread {
 public:
  enum class Mode { RunAtOnce, Fail, Stall };

  explicit FakeMainThread(Mode mode = Mode::RunAtOnce) : mode_(mode) {}

  bool run_on_main(MainJob job) override {
    std::unique_lock lock(mutex_);
    ++offered_;
    offered_changed_.notify_all();
    switch (mode_) {
      case Mode::Fail:
        return false;
      case Mode::Stall:
        stalled_.push_back(std::move(job));
        return true;
      case Mode::RunAtOnce:
        break;
    }
    lock.unlock();
    job();
    return true;
  }

  void set_mode(Mode mode) {
    std::lock_guard lock(mutex_);
    mode_ = mode;
  }

  // How many jobs were handed over, run, refused or stalled alike.
  std::size_t offered() const {
    std::lock_guard lock(mutex_);
    return offered_;
  }

  // Waits until at least `count` jobs were handed over, or `limit` has passed; true when they were.
  bool wait_offered(std::size_t count, std::chrono::milliseconds limit) const {
    std::unique_lock lock(mutex_);
    return offered_changed_.wait_for(lock, limit, [&] { return offered_ >= count; });
  }

  // Runs the stalled jobs, in order, on the calling thread.
  void run_stalled() {
    for (MainJob& job : take_stalled()) {
      job();
    }
  }

  // Drops the stalled jobs unrun.
  void drop_stalled() { take_stalled(); }

 private:
  std::vector<MainJob> take_stalled() {
    std::lock_guard lock(mutex_);
    std::vector<MainJob> jobs;
    jobs.swap(stalled_);
    return jobs;
  }

  mutable std::mutex mutex_;
  mutable std::condition_variable offered_changed_;
  Mode mode_;
  std::size_t offered_ = 0;
  std::vector<MainJob> stalled_;
};

}  // namespace tavrinel::platform
