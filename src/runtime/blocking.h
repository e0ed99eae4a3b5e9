#pragma once

// The blocking pool: threads for jobs that block (AppleScript, opening applications and web
// addresses, the application scan, icons), so that no task of the run time ever blocks.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "src/runtime/oneshot.h"
#include "src/runtime/panic.h"
#include "src/runtime/task.h"

namespace tavrinel::rt {

// What a job gives back; a job that returns nothing gives std::monostate on completion.
template <class F>
using JobResult = std::conditional_t<std::is_void_v<std::invoke_result_t<F&>>, std::monostate,
                                     std::invoke_result_t<F&>>;

class BlockingPool {
 public:
  // Blocking jobs end after this at most, then count as not completed.
  static constexpr std::chrono::milliseconds kJobLimit{10'000};
  // The most threads the pool grows to for jobs that overran their limit.
  static constexpr std::size_t kMaxThreads = 64;

  explicit BlockingPool(unsigned threads);
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;
  ~BlockingPool();

  // Runs job() on the pool; the result arrives on the calling task's executor. nullopt when the
  // job panicked or threw (reported through report_escaped_exception), when it did not finish
  // within `limit` (its late result is then discarded; the thread is not killed, the caller just
  // stops waiting). A job that overran its limit does not hold back the others: the pool adds a
  // thread for as long as it runs, and a job whose limit passed before it started never starts.
  template <class F>
  Task<std::optional<JobResult<F>>> run(F job, std::chrono::milliseconds limit = kJobLimit) {
    auto [done, result] = oneshot<JobResult<F>>();
    auto state = std::make_shared<JobState>();
    post(state, [job = std::move(job), done = std::move(done)]() mutable {
      if constexpr (std::is_void_v<std::invoke_result_t<F&>>) {
        job();
        done.send(std::monostate{});
      } else {
        done.send(job());
      }
    });
    auto outcome = co_await result.receive(limit);
    if (outcome.first == OneshotStatus::TimedOut) {
      overdue(state);
    }
    co_return std::move(outcome.second);
  }

  // Starts job() on the pool and does not wait for it; a panic or exception in it is reported
  // and ends only the job.
  template <class F>
  void spawn(F job) {
    post(std::make_shared<JobState>(), std::move(job));
  }

  // Lets running jobs finish and waits for them; jobs not yet started are dropped.
  void stop();

  // The threads running now (for tests and benchmarks).
  std::size_t threads() const;

 private:
  // Where one job stands; read and written under the pool's lock.
  struct JobState {
    bool started = false;
    bool finished = false;
    bool abandoned = false;  // its caller stopped waiting before it started
    bool overdue = false;    // its caller stopped waiting while it ran
  };

  struct Job {
    virtual ~Job() = default;
    virtual void run() = 0;
  };
  template <class F>
  struct JobOf final : Job {
    explicit JobOf(F f) : fn(std::move(f)) {}
    void run() override { fn(); }
    F fn;
  };
  struct Queued {
    std::shared_ptr<JobState> state;
    std::unique_ptr<Job> job;
  };

  template <class F>
  void post(std::shared_ptr<JobState> state, F job) {
    enqueue(Queued{std::move(state), std::make_unique<JobOf<F>>(std::move(job))});
  }

  void enqueue(Queued queued);
  void overdue(const std::shared_ptr<JobState>& state);
  void start_thread();  // under the lock
  void work();

  const std::size_t base_threads_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Queued> queue_;
  std::vector<std::thread> threads_;
  std::size_t running_threads_ = 0;
  std::size_t overdue_jobs_ = 0;
  bool stopping_ = false;
};

}  // namespace tavrinel::rt
