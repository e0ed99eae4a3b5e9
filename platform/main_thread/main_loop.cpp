/*
 * Passes jobs from any thread to the one inside run, through a deque guarded by one mutex. The
 * mutex is not held while a job runs, so a job may itself queue work or call quit. Nothing clears
 * ended_, so an ended loop stays ended.
 */
#include "platform/main_thread/main_thread.h"

namespace tavrinel::platform {

bool MainLoop::run_on_main(MainJob job) {
  std::unique_lock lock(mutex_);
  if (ended_) {
    return false;
  }
  if (running_ && std::this_thread::get_id() == main_thread_) {
    // The job may call back into this loop, and locking a std::mutex twice on one thread is
    // undefined.
    lock.unlock();
    job();
    return true;
  }
  jobs_.push_back(std::move(job));
  wake_.notify_one();
  return true;
}

void MainLoop::run() {
  std::unique_lock lock(mutex_);
  if (running_ || ended_) {
    return;
  }
  running_ = true;
  main_thread_ = std::this_thread::get_id();
  while (true) {
    wake_.wait(lock, [this] { return ended_ || !jobs_.empty(); });
    if (ended_) {
      break;
    }
    MainJob job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    try {
      job();
    } catch (...) {
      lock.lock();
      ended_ = true;
      running_ = false;
      throw;
    }
    lock.lock();
  }
  std::deque<MainJob> dropped;
  dropped.swap(jobs_);
  running_ = false;
  lock.unlock();
}

void MainLoop::quit() {
  // Outlives the lock below, so dropped jobs are destroyed after the unlock.
  std::deque<MainJob> dropped;
  {
    std::lock_guard lock(mutex_);
    ended_ = true;
    if (!running_) {
      dropped.swap(jobs_);
    }
  }
  wake_.notify_all();
}

}  // namespace tavrinel::platform
