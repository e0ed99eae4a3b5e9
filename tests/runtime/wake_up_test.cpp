#include "src/runtime/wake_up.h"

#include <gtest/gtest.h>

#include <thread>

#include "src/runtime/oneshot.h"
#include "src/runtime/sleep.h"
#include "tests/runtime/test_support.h"

namespace tavrinel::rt {
namespace {

using namespace test_support;

class WakeUpTest : public RuntimeTest {};

TEST_F(WakeUpTest, SignalIsStoredUntilTakenAndSeveralCountAsOne) {
  auto wake = std::make_shared<WakeUp>();
  EXPECT_FALSE(wake->try_take());
  wake->notify();
  wake->notify();
  run(wake->wait());  // ends at once: a signal was stored
  EXPECT_FALSE(wake->try_take()) << "two notifications before the wait count as one";
  auto outcome = run([](std::shared_ptr<WakeUp> wake) -> Task<std::size_t> {
    auto result = co_await (wake->wait() || sleep_for(5ms));
    co_return result.index();
  }(wake));
  EXPECT_EQ(outcome, 1u);
}

TEST_F(WakeUpTest, NotifyWakesAParkedWaiter) {
  auto wake = std::make_shared<WakeUp>();
  auto [started_tx, started_rx] = oneshot<bool>();
  std::thread nudger([&, wake] {
    started_rx.receive_blocking(10s);
    wake->notify();
  });
  run([](std::shared_ptr<WakeUp> wake, OneshotSender<bool> started) -> Task<void> {
    started.send(true);
    co_await wake->wait();
  }(wake, std::move(started_tx)));
  nudger.join();
  EXPECT_FALSE(wake->try_take());
}

}  // namespace
}  // namespace tavrinel::rt
