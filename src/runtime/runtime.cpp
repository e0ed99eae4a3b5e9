#include "src/runtime/runtime.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include <algorithm>
#include <optional>
#include <thread>

#include "src/runtime/panic.h"

namespace tavrinel::rt {

namespace asio = boost::asio;

namespace {

unsigned at_least_one(unsigned count, const char* what) {
  if (count == 0) {
    panic(what);
  }
  return count;
}

// Kept in every worker's io_context: the run time it belongs to, so that code holding only an
// executor can start a task on the next worker in turn.
class RuntimeOfContext : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;

  explicit RuntimeOfContext(asio::execution_context& context)
      : asio::execution_context::service(context) {}

  // Set once, before the worker starts.
  Runtime* runtime = nullptr;

 private:
  void shutdown() override {}
};

asio::io_context& io_context_of(const asio::any_io_executor& executor) {
  return static_cast<asio::io_context&>(asio::query(executor, asio::execution::context));
}

}  // namespace

// One worker thread and the io_context only it runs. The io_context is told it has one thread,
// which lets it queue what this thread posts to itself without a lock; other threads still post
// to it safely.
class Runtime::Worker {
 public:
  explicit Worker(Runtime& runtime) : io_(1), work_(asio::make_work_guard(io_)) {
    asio::use_service<RuntimeOfContext>(io_).runtime = &runtime;
    thread_ = std::thread([this] {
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

  asio::io_context& io() { return io_; }
  bool is_this_thread() const { return thread_.get_id() == std::this_thread::get_id(); }

  void stop() {
    work_.reset();
    io_.stop();
  }

  void join() {
    if (thread_.joinable()) {
      thread_.join();
    }
  }

  // Ends the services of the io_context (and with them the tasks still parked there) while the
  // other workers' io_contexts still exist: a task ended here may wake one parked there.
  void shut_down() { io_.shut_down(); }

 private:
  class Context : public asio::io_context {
   public:
    using asio::io_context::io_context;
    void shut_down() { shutdown(); }
  };

  Context io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::thread thread_;
};

Runtime::Runtime(unsigned workers, unsigned blocking_threads) : blocking_(blocking_threads) {
  const unsigned count = at_least_one(workers, "a run time needs at least one worker");
  workers_.reserve(count);
  for (unsigned i = 0; i < count; ++i) {
    workers_.push_back(std::make_unique<Worker>(*this));
  }
}

Runtime::~Runtime() {
  stop();
  for (auto& worker : workers_) {
    worker->shut_down();
  }
  workers_.clear();
}

boost::asio::any_io_executor Runtime::executor() {
  const std::size_t turn = next_worker_.fetch_add(1, std::memory_order_relaxed);
  return asio::make_strand(workers_[turn % workers_.size()]->io());
}

std::vector<boost::asio::any_io_executor> Runtime::strand_on_each_worker() {
  std::vector<boost::asio::any_io_executor> strands;
  strands.reserve(workers_.size());
  for (auto& worker : workers_) {
    strands.push_back(asio::make_strand(worker->io()));
  }
  return strands;
}

void Runtime::spawn(Task<void> task) {
  asio::co_spawn(executor(), std::move(task), [](std::exception_ptr error) {
    if (error) {
      report_escaped_exception(error);
    }
  });
}

void Runtime::stop() {
  std::lock_guard lock(stop_mutex_);
  for (auto& worker : workers_) {
    worker->stop();
  }
  if (std::any_of(workers_.begin(), workers_.end(),
                  [](const std::unique_ptr<Worker>& worker) { return worker->is_this_thread(); })) {
    return;
  }
  for (auto& worker : workers_) {
    worker->join();
  }
  blocking_.stop();
}

boost::asio::any_io_executor spread_strand(const boost::asio::any_io_executor& near) {
  asio::io_context& io = io_context_of(near);
  if (asio::has_service<RuntimeOfContext>(io)) {
    return asio::use_service<RuntimeOfContext>(io).runtime->executor();
  }
  return asio::make_strand(io);
}

std::vector<boost::asio::any_io_executor> strand_on_each_worker(
    const boost::asio::any_io_executor& near) {
  asio::io_context& io = io_context_of(near);
  if (asio::has_service<RuntimeOfContext>(io)) {
    return asio::use_service<RuntimeOfContext>(io).runtime->strand_on_each_worker();
  }
  return {asio::make_strand(io)};
}

boost::asio::any_io_executor strand_beside(const boost::asio::any_io_executor& near) {
  return asio::make_strand(io_context_of(near));
}

}  // namespace tavrinel::rt
