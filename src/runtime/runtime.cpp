#include "src/runtime/runtime.h"

#include <algorithm>

#include "src/runtime/panic.h"

namespace tavrinel::rt {

namespace {

unsigned at_least_one(unsigned count, const char* what) {
  if (count == 0) {
    panic(what);
  }
  return count;
}

}  // namespace

Runtime::Runtime(unsigned workers, unsigned blocking_threads)
    : io_(static_cast<int>(at_least_one(workers, "a run time needs at least one worker"))),
      work_(boost::asio::make_work_guard(io_)),
      blocking_(blocking_threads) {
  workers_.reserve(workers);
  for (unsigned i = 0; i < workers; ++i) {
    workers_.emplace_back([this] {
      detail::mark_worker_thread();
      for (;;) {
        try {
          io_.run();
          return;
        } catch (...) {
          report_escaped_exception(std::current_exception());
        }
      }
    });
  }
}

Runtime::~Runtime() {
  stop();
}

boost::asio::any_io_executor Runtime::executor() {
  return boost::asio::make_strand(io_);
}

void Runtime::spawn(Task<void> task) {
  boost::asio::co_spawn(executor(), std::move(task), [](std::exception_ptr error) {
    if (error) {
      report_escaped_exception(error);
    }
  });
}

void Runtime::stop() {
  std::lock_guard lock(stop_mutex_);
  work_.reset();
  io_.stop();
  const auto self = std::this_thread::get_id();
  if (std::any_of(workers_.begin(), workers_.end(),
                  [&](const std::thread& t) { return t.get_id() == self; })) {
    return;
  }
  for (auto& worker : workers_) {
    if (worker.joinable()) {
      worker.join();
    }
  }
  blocking_.stop();
}

}  // namespace tavrinel::rt
