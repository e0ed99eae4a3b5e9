#include "src/runtime/runtime.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "src/runtime/channel.h"
#include "src/runtime/oneshot.h"
#include "src/runtime/sleep.h"
#include "src/runtime/wake_up.h"
#include "tests/runtime/test_support.h"

namespace tavrinel::rt {
namespace {

using namespace test_support;

class RuntimeSpawnTest : public RuntimeTest {
 protected:
  void SetUp() override {
    set_panic_hook([this](const PanicInfo& info) {
      std::lock_guard lock(mutex_);
      reported_.push_back(info.message.value_or("(none)"));
      reported_changed_.notify_all();
    });
  }
  void TearDown() override { set_panic_hook(nullptr); }

  std::vector<std::string> reported() {
    std::lock_guard lock(mutex_);
    return reported_;
  }

  // Waits until `count` reports have come (or a guard against a hanging test passed).
  std::vector<std::string> wait_for_reports(std::size_t count) {
    std::unique_lock lock(mutex_);
    reported_changed_.wait_for(lock, 10s, [&] { return reported_.size() >= count; });
    return reported_;
  }

  std::mutex mutex_;
  std::condition_variable reported_changed_;
  std::vector<std::string> reported_;
};

TEST_F(RuntimeSpawnTest, APanickingTaskEndsAloneAndIsReportedOnce) {
  auto [done_tx, done_rx] = oneshot<int>();
  runtime_.spawn([]() -> Task<void> {
    co_await sleep_for(0ms);
    panic("task lost its way");
  }());
  runtime_.spawn([]() -> Task<void> {
    co_await sleep_for(0ms);
    throw std::runtime_error("plain exception");
  }());
  auto seen = wait_for_reports(2);
  std::sort(seen.begin(), seen.end());
  // The run time goes on with other tasks.
  runtime_.spawn([](OneshotSender<int> done) -> Task<void> {
    co_await sleep_for(0ms);
    done.send(42);
  }(std::move(done_tx)));
  EXPECT_EQ(done_rx.receive_blocking(10s).second, 42);
  EXPECT_EQ(reported().size(), 2u) << "a report came twice";
  EXPECT_EQ(seen, (std::vector<std::string>{"plain exception", "task lost its way"}));
}

TEST_F(RuntimeSpawnTest, BlockOnRethrowsWhatTheTaskThrew) {
  EXPECT_THROW(run([]() -> Task<int> {
                 co_await sleep_for(0ms);
                 throw std::logic_error("from the task");
               }()),
               std::logic_error);
}

TEST_F(RuntimeSpawnTest, BlockingCallsOnAWorkerPanicInsteadOfStallingTheRunTime) {
  auto [tx, rx] = oneshot<int>();
  EXPECT_THROW(run([](OneshotReceiver<int>& rx) -> Task<void> {
                 rx.receive_blocking(1s);
                 co_return;
               }(rx)),
               Panic);
}

// The thread a task ran on.
Task<std::thread::id> thread_of_task() {
  co_return std::this_thread::get_id();
}

// Tasks started one after another go to the workers in turn: each waits here until all three
// have started, which they can only do on three threads at once.
TEST_F(RuntimeTest, TasksStartedInTurnRunOnEveryWorkerAtOnce) {
  std::mutex mutex;
  std::condition_variable changed;
  int started = 0;
  std::vector<std::thread::id> threads;
  auto [done_tx, done_rx] = channel<bool>(3);
  for (int i = 0; i < 3; ++i) {
    runtime_.spawn([](std::mutex& mutex, std::condition_variable& changed, int& started,
                      std::vector<std::thread::id>& threads, Sender<bool> done) -> Task<void> {
      std::unique_lock lock(mutex);
      ++started;
      threads.push_back(std::this_thread::get_id());
      changed.notify_all();
      const bool all = changed.wait_for(lock, 10s, [&] { return started == 3; });
      lock.unlock();
      co_await done.send(all);
    }(mutex, changed, started, threads, done_tx));
  }
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(done_rx.receive_blocking(), std::optional<bool>(true)) << "task " << i;
  }
  std::sort(threads.begin(), threads.end());
  EXPECT_EQ(std::unique(threads.begin(), threads.end()), threads.end());
}

// A strand beside a task's own runs on that task's worker; a spread strand goes to the workers
// in turn; an io_context outside any run time keeps its own strands.
TEST_F(RuntimeTest, StrandsBesideStayOnTheirWorkerAndSpreadStrandsGoRound) {
  const auto placed = run([]() -> Task<bool> {
    const auto here = co_await boost::asio::this_coro::executor;
    const std::thread::id mine = std::this_thread::get_id();
    for (int i = 0; i < 6; ++i) {
      const std::thread::id beside = co_await boost::asio::co_spawn(
          strand_beside(here), thread_of_task(), boost::asio::use_awaitable);
      if (beside != mine) {
        co_return false;
      }
    }
    co_return true;
  }());
  EXPECT_TRUE(placed);

  std::vector<const boost::asio::execution_context*> contexts;
  const auto first = runtime_.executor();
  for (int i = 0; i < 3; ++i) {
    contexts.push_back(&boost::asio::query(spread_strand(first), boost::asio::execution::context));
  }
  std::sort(contexts.begin(), contexts.end());
  EXPECT_EQ(std::unique(contexts.begin(), contexts.end()), contexts.end());

  boost::asio::io_context outside;
  EXPECT_EQ(
      &boost::asio::query(spread_strand(outside.get_executor()), boost::asio::execution::context),
      &outside);
}

TEST(RuntimeLifetime, StoppingWithParkedTasksAndPrimitivesThatOutliveItIsClean) {
  auto wake = std::make_shared<WakeUp>();
  auto [tx, rx] = oneshot<int>();
  {
    Runtime runtime(2, 1);
    runtime.spawn([](std::shared_ptr<WakeUp> wake) -> Task<void> { co_await wake->wait(); }(wake));
    runtime.spawn([](OneshotReceiver<int> rx) -> Task<void> {
      co_await rx.receive(std::chrono::milliseconds::max());
    }(std::move(rx)));
    // A task parked on a channel whose only sender is held by a task parked on another worker:
    // ending the sender's task wakes the receiver while the run time shuts down.
    auto [link_tx, link_rx] = channel<int>(1);
    runtime.spawn(
        [](Receiver<int> rx) -> Task<void> { co_await rx.receive(); }(std::move(link_rx)));
    runtime.spawn([](Sender<int> tx, std::shared_ptr<WakeUp> never) -> Task<void> {
      co_await never->wait();
      co_await tx.send(1);
    }(std::move(link_tx), std::make_shared<WakeUp>()));
    runtime.block_on(sleep_for(5ms));
  }
  wake->notify();
  EXPECT_TRUE(tx.is_closed()) << "the parked receiver went with its run time";
}

// Contexts made one after another in one place take the same address: each must still know the
// tasks parked on it, and destroy them when it goes.
TEST(RuntimeLifetime, AContextInThePlaceOfOneThatWentDestroysItsOwnParkedTasks) {
  for (int round = 0; round < 3; ++round) {
    auto wake = std::make_shared<WakeUp>();
    auto [tx, rx] = channel<int>(1);
    {
      boost::asio::io_context io;
      boost::asio::co_spawn(
          io,
          [](std::shared_ptr<WakeUp> wake, Sender<int> held) -> Task<void> {
            co_await wake->wait();
            co_await held.send(1);
          }(wake, std::move(tx)),
          boost::asio::detached);
      io.poll();
      ASSERT_FALSE(rx.is_closed()) << "round " << round << ": the task is parked";
    }
    EXPECT_TRUE(rx.is_closed()) << "round " << round << ": the parked task went with its context";
  }
}

}  // namespace
}  // namespace tavrinel::rt
