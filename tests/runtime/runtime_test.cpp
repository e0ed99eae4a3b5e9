#include "src/runtime/runtime.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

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

TEST(RuntimeLifetime, StoppingWithParkedTasksAndPrimitivesThatOutliveItIsClean) {
  auto wake = std::make_shared<WakeUp>();
  auto [tx, rx] = oneshot<int>();
  {
    Runtime runtime(2, 1);
    runtime.spawn([](std::shared_ptr<WakeUp> wake) -> Task<void> { co_await wake->wait(); }(wake));
    runtime.spawn([](OneshotReceiver<int> rx) -> Task<void> {
      co_await rx.receive(std::chrono::milliseconds::max());
    }(std::move(rx)));
    runtime.block_on(sleep_for(5ms));
  }
  wake->notify();
  EXPECT_TRUE(tx.is_closed()) << "the parked receiver went with its run time";
}

}  // namespace
}  // namespace tavrinel::rt
