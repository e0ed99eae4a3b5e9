#include "src/runtime/blocking.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>

#include "src/runtime/oneshot.h"
#include "src/runtime/runtime.h"
#include "tests/runtime/test_support.h"

namespace tavrinel::rt {
namespace {

using namespace test_support;

class BlockingPoolTest : public RuntimeTest {
 protected:
  void SetUp() override {
    set_panic_hook([this](const PanicInfo&) { ++reports_; });
  }
  void TearDown() override { set_panic_hook(nullptr); }

  BlockingPool& pool() { return runtime_.blocking(); }

  std::atomic<int> reports_{0};
};

TEST_F(BlockingPoolTest, ResultArrivesOrNothingWhenTheJobFailsOrOverstaysItsLimit) {
  EXPECT_EQ(run(pool().run([] { return std::string("scanned"); }, 10s)), "scanned");
  EXPECT_EQ(run(pool().run([] {}, 10s)), std::monostate{});
  EXPECT_EQ(run(pool().run([]() -> int { throw std::runtime_error("osascript failed"); }, 10s)),
            std::nullopt);
  EXPECT_EQ(run(pool().run([]() -> int { panic("icon renderer"); }, 10s)), std::nullopt);
  EXPECT_EQ(reports_, 2) << "a failed job is reported like any escaped panic";

  // A job that overstays: the caller stops waiting, the job runs on and its result is dropped.
  // Its limit leaves it time to start even on a loaded machine: a job whose limit passes before
  // it starts never runs.
  auto [release_tx, release_rx] = oneshot<bool>();
  auto [finished_tx, finished_rx] = oneshot<bool>();
  auto slow = [release = std::make_shared<OneshotReceiver<bool>>(std::move(release_rx)),
               finished = std::make_shared<OneshotSender<bool>>(std::move(finished_tx))] {
    release->receive_blocking(10s);
    finished->send(true);
    return 1;
  };
  EXPECT_EQ(run(pool().run(slow, 1s)), std::nullopt);
  release_tx.send(true);
  EXPECT_EQ(finished_rx.receive_blocking(10s).second, true);
  EXPECT_EQ(run(pool().run([] { return 2; }, 10s)), 2) << "the pool stays usable";
}

// Jobs that overrun their limit keep their threads, but not the pool: every other job still runs,
// and once the hung jobs end the pool is back to its size.
TEST(BlockingPoolOverdue, HungJobsDoNotHoldBackOthers) {
  Runtime runtime(1, 2);
  BlockingPool& pool = runtime.blocking();
  std::promise<void> release;
  auto started = std::make_shared<std::atomic<int>>(0);
  auto hung = [gate = release.get_future().share(), started] {
    ++*started;
    gate.wait_for(60s);
    return 0;
  };
  // A job whose limit passes before it starts never starts, so each limit leaves time for a start
  // on a loaded machine.
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(runtime.block_on(pool.run(hung, 1s)), std::nullopt);
  }
  ASSERT_EQ(started->load(), 4);
  EXPECT_EQ(runtime.block_on(pool.run([] { return 7; }, 60s)), 7);
  EXPECT_GT(pool.threads(), 2u);
  release.set_value();
  for (int tries = 0; tries < 60'000 && pool.threads() != 2; ++tries) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(pool.threads(), 2u);
  EXPECT_EQ(runtime.block_on(pool.run([] { return 8; }, 60s)), 8);
}

TEST_F(BlockingPoolTest, SpawnedJobsRunWithoutBeingAwaitedAndAFailureStaysInside) {
  auto [done_tx, done_rx] = oneshot<int>();
  pool().spawn([] { throw std::runtime_error("volume script"); });
  pool().spawn(
      [done = std::make_shared<OneshotSender<int>>(std::move(done_tx))] { done->send(35); });
  EXPECT_EQ(done_rx.receive_blocking(10s).second, 35);
}

}  // namespace
}  // namespace tavrinel::rt
