#pragma once

// The asynchronous run time: a few worker threads, each running an io_context of its own, and a
// blocking pool. Every task runs on a strand of its own, so its waits can be raced safely (see
// wait_list.h). New tasks are spread over the workers in turn; tasks that work hand in hand (a
// connection's reader, session and writer) are put beside each other on one worker, so that a
// request and its reply pass between them without a second thread woken, and a worker that takes
// an event from the kernel runs it at once instead of first waking another to watch the kernel.
// No exception leaves a task: a Panic (or any escaped exception, reported through
// report_escaped_exception) ends only the task it happened in. Exceptions must not cross a
// C interface: code called from C catches everything at that boundary.

#include <boost/asio/any_io_executor.hpp>

#include <atomic>
#include <cstddef>
#include <exception>
#include <future>
#include <memory>
#include <mutex>
#include <type_traits>
#include <vector>

#include "src/runtime/blocking.h"
#include "src/runtime/task.h"
#include "src/runtime/wait_list.h"

namespace tavrinel::rt {

class Runtime {
 public:
  explicit Runtime(unsigned workers = 2, unsigned blocking_threads = 4);
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  // Stops and joins (must not run on a worker of this run time).
  ~Runtime();

  // A new strand on the next worker in turn: what is started on one executor runs one step at a
  // time.
  boost::asio::any_io_executor executor();

  // A new strand on each worker, in the workers' order.
  std::vector<boost::asio::any_io_executor> strand_on_each_worker();

  // Starts the task detached, on a strand of its own.
  void spawn(Task<void> task);

  // Runs the task on the run time and blocks the calling thread until it ends; rethrows what
  // the task threw. For threads outside the run time only (it panics on a worker).
  template <class T>
  T block_on(Task<T> task) {
    detail::forbid_on_worker("Runtime::block_on");
    std::promise<T> promise;
    auto future = promise.get_future();
    if constexpr (std::is_void_v<T>) {
      boost::asio::co_spawn(executor(), std::move(task), [&promise](std::exception_ptr error) {
        if (error) {
          promise.set_exception(error);
        } else {
          promise.set_value();
        }
      });
    } else {
      boost::asio::co_spawn(executor(), std::move(task),
                            [&promise](std::exception_ptr error, T value) {
                              if (error) {
                                promise.set_exception(error);
                              } else {
                                promise.set_value(std::move(value));
                              }
                            });
    }
    return future.get();
  }

  BlockingPool& blocking() { return blocking_; }

  // Stops every task and the blocking pool. On a worker it only asks for the stop; the
  // destructor then joins.
  void stop();

 private:
  class Worker;

  std::vector<std::unique_ptr<Worker>> workers_;
  std::atomic<std::size_t> next_worker_{0};
  BlockingPool blocking_;
  std::mutex stop_mutex_;
};

// A new strand on the next worker in turn of the run time that `near` belongs to; for an executor
// of an io_context outside any run time, a new strand of that io_context.
boost::asio::any_io_executor spread_strand(const boost::asio::any_io_executor& near);

// A new strand on each worker of the run time that `near` belongs to, in the workers' order; for
// an executor of an io_context outside any run time, one new strand of that io_context.
std::vector<boost::asio::any_io_executor> strand_on_each_worker(
    const boost::asio::any_io_executor& near);

// A new strand on the same worker (io_context) as `near`.
boost::asio::any_io_executor strand_beside(const boost::asio::any_io_executor& near);

}  // namespace tavrinel::rt
