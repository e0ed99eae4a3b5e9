/*
 * Checks a stored signal that a coroutine can await, both alone and as the one thing a task waits
 * on for a channel, a watch and a one-shot. The coroutine lambdas take what they use as
 * parameters, which live in the coroutine frame, and so do not lean on the lambda's lifetime.
 * Where a second thread acts, a one-shot tells it that the task has begun.
 */
#include "src/runtime/wake_up.h"

#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "src/runtime/channel.h"
#include "src/runtime/oneshot.h"
#include "src/runtime/sleep.h"
#include "src/runtime/watch.h"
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
  // No signal is left, so only the sleep can end this pair. Index 1 is the right-hand operand, the
  // 5 ms sleep.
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
    // This is sent before the wait begins, so notify() may find a parked waiter or come a moment
    // earlier. A signal that comes early is stored and ends the wait just the same.
    started.send(true);
    co_await wake->wait();
  }(wake, std::move(started_tx)));
  nudger.join();
  EXPECT_FALSE(wake->try_take());
}

// A task that serves several sources waits on one wake-up that each of them pokes: a queued value
// or a closed queue, a new watch version or a gone sender, a one-shot value. Taking a value is
// no news, and a wake-up that is gone is simply no longer told.
TEST_F(WakeUpTest, EverySourceNotifiesTheWakeUpItWasGiven) {
  auto wake = std::make_shared<WakeUp>();
  auto [tx, rx] = channel<int>(4);
  auto [watch_tx, watch_rx] = watch(0);
  auto [answer_tx, answer_rx] = oneshot<int>();
  rx.notify_on(wake);
  watch_rx.notify_on(wake);
  answer_rx.notify_on(wake);
  EXPECT_FALSE(wake->try_take());

  struct Step {
    const char* what;
    std::function<void()> act;
    bool notifies;
  };
  // The order matters: a value must be queued before it can be taken, and the senders are moved
  // away only after their last use.
  const Step steps[] = {
      {"a value queued", [&] { tx.try_send(1); }, true},
      {"a value taken", [&] { rx.try_receive(); }, false},
      {"a new version", [&] { watch_tx.send(1); }, true},
      {"a one-shot value", [&] { answer_tx.send(7); }, true},
      {"the last sender gone", [&] { auto gone = std::move(tx); }, true},
      {"the watch sender gone", [&] { auto gone = std::move(watch_tx); }, true},
  };
  for (const Step& step : steps) {
    step.act();
    // try_take() also clears the signal, so each step starts with none stored.
    EXPECT_EQ(wake->try_take(), step.notifies) << step.what;
  }

  auto [tx2, rx2] = channel<int>(1);
  {
    auto gone = std::make_shared<WakeUp>();
    rx2.notify_on(gone);
  }
  EXPECT_TRUE(tx2.try_send(1)) << "a gone wake-up is skipped";
}

TEST_F(WakeUpTest, AValueQueuedOnAnotherThreadWakesTheTaskWaitingForItsSources) {
  auto wake = std::make_shared<WakeUp>();
  auto [tx, rx] = channel<int>(1);
  rx.notify_on(wake);
  auto [started_tx, started_rx] = oneshot<bool>();
  std::thread sender([&, tx = std::move(tx)]() mutable {
    started_rx.receive_blocking(10s);
    tx.send_blocking(5);
  });
  const int got = run([](std::shared_ptr<WakeUp> wake, Receiver<int>& rx,
                         OneshotSender<bool> started) -> Task<int> {
    started.send(true);
    // The queue is looked at before every wait. A value queued between the look and the wait
    // leaves a stored signal, so it is not missed.
    for (;;) {
      if (auto value = rx.try_receive()) {
        co_return *value;
      }
      co_await wake->wait();
    }
  }(wake, rx, std::move(started_tx)));
  sender.join();
  EXPECT_EQ(got, 5);
}

}  // namespace
}  // namespace tavrinel::rt
