#include "src/runtime/hand_over.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>

#include <atomic>
#include <future>
#include <latch>
#include <memory>
#include <optional>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include "src/runtime/channel.h"
#include "src/runtime/oneshot.h"
#include "src/runtime/runtime.h"
#include "src/runtime/sleep.h"
#include "tests/runtime/test_support.h"

namespace tavrinel::rt {
namespace {

using namespace test_support;
using boost::asio::any_io_executor;

// What a waiting task got, and on which thread it took it.
struct Taken {
  std::atomic<bool> waiting{false};
  std::atomic<int> value{0};
  std::thread::id thread;
};

// Waits for one value.
Task<void> take_one(Receiver<int> rx, std::shared_ptr<Taken> taken, OneshotSender<bool> done) {
  taken->waiting = true;
  const std::optional<int> value = co_await rx.receive();
  taken->thread = std::this_thread::get_id();
  taken->value = value.value_or(-1);
  done.send(true);
}

// Waits for one value and hands it on to `next`, one more, handing over.
Task<void> pass_on(Receiver<int> rx, Sender<int> next, std::shared_ptr<Taken> taken) {
  taken->waiting = true;
  const std::optional<int> value = co_await rx.receive();
  int passed = value.value_or(-1) + 1;
  hand_over([&] { return next.try_push(passed); });
}

// Called from a task: starts `task` on a strand of its own beside this one, which is idle, so the
// start is dispatched here and the new task runs on this thread up to its first wait. True when
// it is waiting (parked) by the time this returns; the strand.
std::pair<bool, any_io_executor> start_parked(const any_io_executor& here, Task<void> task,
                                              const Taken& taken) {
  const any_io_executor strand = strand_beside(here);
  boost::asio::co_spawn(strand, std::move(task), boost::asio::detached);
  return {taken.waiting, strand};
}

class HandOverTest : public RuntimeTest {};

TEST_F(HandOverTest, AParkedTaskTakesItsValueOnTheHandingThreadBeforeTheStepReturns) {
  auto [tx, rx] = channel<int>(4);
  auto [done_tx, done_rx] = oneshot<bool>();
  auto taken = std::make_shared<Taken>();
  Task<void> taker = take_one(std::move(rx), taken, std::move(done_tx));

  const bool handed_at_once = run([](Sender<int> tx, std::shared_ptr<Taken> taken,
                                     Task<void> taker) -> Task<bool> {
    const any_io_executor here = co_await boost::asio::this_coro::executor;
    if (!start_parked(here, std::move(taker), *taken).first) {
      co_return false;
    }
    int value = 7;
    const bool queued = hand_over([&] { return tx.try_push(value); });
    co_return queued && taken->value == 7 && taken->thread == std::this_thread::get_id();
  }(std::move(tx), taken, std::move(taker)));
  EXPECT_TRUE(handed_at_once);
  EXPECT_EQ(done_rx.receive_blocking(10s).first, OneshotStatus::Value);
}

// Each woken task that hands over in turn runs within the first hand-over, in order.
TEST_F(HandOverTest, TasksWokenByAWokenTaskRunBeforeTheFirstStepReturnsToo) {
  auto [first_tx, first_rx] = channel<int>(1);
  auto [second_tx, second_rx] = channel<int>(1);
  auto [done_tx, done_rx] = oneshot<bool>();
  auto last = std::make_shared<Taken>();
  auto middle = std::make_shared<Taken>();
  Task<void> taker = take_one(std::move(second_rx), last, std::move(done_tx));
  Task<void> passer = pass_on(std::move(first_rx), std::move(second_tx), middle);

  const bool through = run([](Sender<int> tx, std::shared_ptr<Taken> last,
                              std::shared_ptr<Taken> middle, Task<void> taker,
                              Task<void> passer) -> Task<bool> {
    const any_io_executor here = co_await boost::asio::this_coro::executor;
    if (!start_parked(here, std::move(taker), *last).first ||
        !start_parked(here, std::move(passer), *middle).first) {
      co_return false;
    }
    int value = 1;
    hand_over([&] { return tx.try_push(value); });
    co_return last->value == 2 && last->thread == std::this_thread::get_id();
  }(std::move(first_tx), last, middle, std::move(taker), std::move(passer)));
  EXPECT_TRUE(through);
  EXPECT_EQ(done_rx.receive_blocking(10s).first, OneshotStatus::Value);
}

// A strand of another worker than the one `here` runs on.
any_io_executor strand_elsewhere(const any_io_executor& here) {
  const auto& context = boost::asio::query(here, boost::asio::execution::context);
  for (;;) {
    any_io_executor strand = spread_strand(here);
    if (&boost::asio::query(strand, boost::asio::execution::context) != &context) {
      return strand;
    }
  }
}

// A task of another worker is queued there, not run on the handing thread, even while its
// strand is busy on that worker.
TEST_F(HandOverTest, ATaskOfAnotherWorkerIsQueuedThere) {
  auto [tx, rx] = channel<int>(4);
  auto [done_tx, done_rx] = oneshot<bool>();
  auto taken = std::make_shared<Taken>();
  Task<void> taker = take_one(std::move(rx), taken, std::move(done_tx));
  std::atomic<bool> entered{false};
  std::latch release(1);

  const bool ran_here = run([](Sender<int> tx, std::shared_ptr<Taken> taken, Task<void> taker,
                               std::atomic<bool>& entered, std::latch& release) -> Task<bool> {
    const any_io_executor strand = strand_elsewhere(co_await boost::asio::this_coro::executor);
    boost::asio::co_spawn(strand, std::move(taker), boost::asio::detached);
    // The taker parks, then its strand is kept busy on its worker.
    while (!taken->waiting) {
      co_await sleep_for(1ms);
    }
    boost::asio::post(strand, [&entered, &release] {
      entered = true;
      release.wait();
    });
    while (!entered) {
      co_await sleep_for(1ms);
    }
    int value = 7;
    hand_over([&] { return tx.try_push(value); });
    co_return taken->value != 0;
  }(std::move(tx), taken, std::move(taker), entered, release));
  EXPECT_FALSE(ran_here);
  release.count_down();
  ASSERT_EQ(done_rx.receive_blocking(10s).first, OneshotStatus::Value);
  EXPECT_EQ(taken->value, 7);
}

TEST_F(HandOverTest, WhatAThrowingStepWokeIsStillWoken) {
  auto [tx, rx] = channel<int>(4);
  auto [done_tx, done_rx] = oneshot<bool>();
  auto taken = std::make_shared<Taken>();
  Task<void> taker = take_one(std::move(rx), taken, std::move(done_tx));

  const bool thrown = run([](Sender<int> tx, std::shared_ptr<Taken> taken,
                             Task<void> taker) -> Task<bool> {
    const any_io_executor here = co_await boost::asio::this_coro::executor;
    if (!start_parked(here, std::move(taker), *taken).first) {
      co_return false;
    }
    try {
      hand_over([&]() -> bool {
        tx.try_send(7);
        throw std::runtime_error("the step failed");
      });
    } catch (const std::runtime_error&) {
      co_return taken->value == 0;
    }
    co_return false;
  }(std::move(tx), taken, std::move(taker)));
  EXPECT_TRUE(thrown) << "the step's wake is queued, not run in the throw's way";
  ASSERT_EQ(done_rx.receive_blocking(10s).first, OneshotStatus::Value);
  EXPECT_EQ(taken->value, 7);
}

// Pairs of tasks on several workers pass numbers both ways with hand-overs, while the receivers
// race their waits against short sleeps: every number arrives, once and in order.
TEST_F(HandOverTest, HandOversAmongRacingTasksLoseAndReorderNothing) {
  constexpr int kPairs = 4;
  constexpr int kCount = 3000;

  // Sends 0..kCount-1, handing over when there is room and waiting for room otherwise; expects
  // each number back on `back` before the next round trip.
  auto producer = [](Sender<int> out, Receiver<int> back) -> Task<int> {
    int echoed = 0;
    for (int i = 0; i < kCount; ++i) {
      int value = i;
      if (!hand_over([&] { return out.try_push(value); })) {
        co_await out.send(value);
      }
      for (;;) {
        auto result = co_await (back.receive() || sleep_until(std::chrono::steady_clock::now() + 50us));
        if (result.index() == 0) {
          const std::optional<int> got = std::get<0>(result);
          echoed += got == i ? 1 : 0;
          break;
        }
      }
    }
    co_return echoed;
  };
  auto echoer = [](Receiver<int> in, Sender<int> back) -> Task<void> {
    for (;;) {
      auto result = co_await (in.receive() || sleep_until(std::chrono::steady_clock::now() + 50us));
      if (result.index() == 1) {
        continue;
      }
      const std::optional<int> got = std::get<0>(result);
      if (!got) {
        co_return;
      }
      int value = *got;
      if (!hand_over([&] { return back.try_push(value); })) {
        co_await back.send(value);
      }
    }
  };

  std::vector<std::future<int>> results;
  for (int pair = 0; pair < kPairs; ++pair) {
    auto [out_tx, out_rx] = channel<int>(2);
    auto [back_tx, back_rx] = channel<int>(2);
    runtime_.spawn(echoer(std::move(out_rx), std::move(back_tx)));
    results.push_back(std::async(std::launch::async, [&, out = std::move(out_tx),
                                                      back = std::move(back_rx)]() mutable {
      return runtime_.block_on(producer(std::move(out), std::move(back)));
    }));
  }
  for (auto& result : results) {
    EXPECT_EQ(result.get(), kCount);
  }
}

}  // namespace
}  // namespace tavrinel::rt
