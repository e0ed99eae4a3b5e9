#include "src/runtime/runtime.h"

#include <gtest/gtest.h>

#include <algorithm>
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
    });
  }
  void TearDown() override { set_panic_hook(nullptr); }

  std::vector<std::string> reported() {
    std::lock_guard lock(mutex_);
    return reported_;
  }

  std::mutex mutex_;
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
  runtime_.spawn([](OneshotSender<int> done) -> Task<void> {
    co_await sleep_for(20ms);
    done.send(42);
  }(std::move(done_tx)));
  EXPECT_EQ(done_rx.receive_blocking(10s).second, 42);
  auto seen = reported();
  std::sort(seen.begin(), seen.end());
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
