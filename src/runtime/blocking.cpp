/*
 * Runs blocking jobs on plain threads that share one queue, guarded with all counters by one
 * mutex. A worker takes the front job, runs it with the lock released and records its end under
 * the lock. When a caller's limit passes, a job still queued is marked to be skipped, while a
 * running one counts as overdue and may add a thread.
 */
#include "src/runtime/blocking.h"

#include <algorithm>

namespace tavrinel::rt {

BlockingPool::BlockingPool(unsigned threads) : base_threads_(threads) {
  if (threads == 0) {
    panic("the blocking pool needs at least one thread");
  }
  std::lock_guard lock(mutex_);
  for (unsigned i = 0; i < threads; ++i) {
    start_thread();
  }
}

BlockingPool::~BlockingPool() {
  stop();
}

void BlockingPool::start_thread() {
  ++running_threads_;
  threads_.emplace_back([this] { work(); });
}

void BlockingPool::enqueue(Queued queued) {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) {
      return;
    }
    queue_.push_back(std::move(queued));
  }
  wake_.notify_one();
}

void BlockingPool::overdue(const std::shared_ptr<JobState>& state) {
  std::lock_guard lock(mutex_);
  // The job may have ended between the timeout and this lock; counting it then would leave
  // overdue_jobs_ too high, as no worker would take it off again.
  if (state->finished || stopping_) {
    return;
  }
  if (!state->started) {
    state->abandoned = true;
    return;
  }
  // The job keeps its thread; another one takes its place for the other jobs.
  state->overdue = true;
  ++overdue_jobs_;
  if (running_threads_ < kMaxThreads) {
    start_thread();
  }
}

void BlockingPool::work() {
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    if (stopping_) {
      break;
    }
    Queued queued = std::move(queue_.front());
    queue_.pop_front();
    if (queued.state->abandoned) {
      continue;
    }
    queued.state->started = true;
    lock.unlock();
    try {
      queued.job->run();
    } catch (...) {
      report_escaped_exception(std::current_exception());
    }
    // Destroyed outside the lock, because this runs the destructors of whatever the job captured.
    // After a throw it also drops the unsent result sender, which ends the caller's wait in run().
    queued.job.reset();
    lock.lock();
    queued.state->finished = true;
    if (queued.state->overdue) {
      // With 4 base threads and one overdue job 5 run; once it ends, 5 > 4 + 0 and this thread
      // leaves.
      --overdue_jobs_;
      // The thread added in this one's place goes on; one of the two is now spare.
      if (running_threads_ > base_threads_ + overdue_jobs_) {
        break;
      }
    }
  }
  --running_threads_;
}

void BlockingPool::stop() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    queue_.clear();
    // Joining happens without the lock, which workers need to leave work(); a second stop() finds
    // no threads here.
    threads.swap(threads_);
  }
  wake_.notify_all();
  for (std::thread& thread : threads) {
    if (thread.joinable()) {
      thread.join();
    }
  }
}

std::size_t BlockingPool::threads() const {
  std::lock_guard lock(mutex_);
  return running_threads_;
}

}  // namespace tavrinel::rt
