#pragma once

// The blocking pool: threads for jobs that block (AppleScript, opening applications and web
// addresses, the application scan, icons), so that no task of the run time ever blocks.

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include <chrono>
#include <exception>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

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

  explicit BlockingPool(unsigned threads);
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;
  ~BlockingPool();

  // Runs job() on the pool; the result arrives on the calling task's executor. nullopt when the
  // job panicked or threw (reported through report_escaped_exception), when it did not finish
  // within `limit` (its late result is then discarded; the thread is not killed, the caller just
  // stops waiting).
  template <class F>
  Task<std::optional<JobResult<F>>> run(F job, std::chrono::milliseconds limit = kJobLimit) {
    auto [done, result] = oneshot<JobResult<F>>();
    boost::asio::post(pool_, [job = std::move(job), done = std::move(done)]() mutable {
      try {
        if constexpr (std::is_void_v<std::invoke_result_t<F&>>) {
          job();
          done.send(std::monostate{});
        } else {
          done.send(job());
        }
      } catch (...) {
        report_escaped_exception(std::current_exception());
      }
    });
    auto outcome = co_await result.receive(limit);
    co_return std::move(outcome.second);
  }

  // Starts job() on the pool and does not wait for it; a panic or exception in it is reported
  // and ends only the job.
  template <class F>
  void spawn(F job) {
    boost::asio::post(pool_, [job = std::move(job)]() mutable {
      try {
        job();
      } catch (...) {
        report_escaped_exception(std::current_exception());
      }
    });
  }

  // Lets running jobs finish and waits for them; jobs not yet started are dropped.
  void stop();

 private:
  boost::asio::thread_pool pool_;
};

}  // namespace tavrinel::rt
