/*
 * Exercises a bounded queue between coroutines and threads: waiting when full, order per sender,
 * and how each end learns that the other is gone. Coroutine calls go through the fixture's run,
 * while blocking sends come from plain threads. Lifetime is part of what is tested, so an end is
 * moved into a short-lived local to destroy it at a known point.
 */
#include "src/runtime/channel.h"

#include <gtest/gtest.h>

#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "src/runtime/sleep.h"
#include "tests/runtime/test_support.h"

namespace tavrinel::rt {
namespace {

using namespace test_support;

class ChannelTest : public RuntimeTest {};

// Ends at the first empty optional, not at a zero value, so a queued 0 is collected like any other
// number.
Task<std::vector<int>> drain(Receiver<int> rx) {
  std::vector<int> seen;
  while (auto value = co_await rx.receive()) {
    seen.push_back(*value);
  }
  co_return seen;
}

TEST_F(ChannelTest, FullQueueMakesSendWaitAndKeepsOrderWithASlowReceiver) {
  auto [tx, rx] = channel<int>(2);
  // The sender is a parameter, not a capture: the coroutine frame owns it after the temporary
  // lambda is gone, and its end closes the channel for the loop below.
  runtime_.spawn([](Sender<int> tx) -> Task<void> {
    for (int i = 0; i < 50; ++i) {
      co_await tx.send(i);
    }
  }(std::move(tx)));
  auto seen = run([](Receiver<int> rx) -> Task<std::vector<int>> {
    std::vector<int> seen;
    while (auto value = co_await rx.receive()) {
      seen.push_back(*value);
      co_await sleep_for(1ms);
    }
    co_return seen;
  }(std::move(rx)));
  std::vector<int> expected(50);
  std::iota(expected.begin(), expected.end(), 0);
  EXPECT_EQ(seen, expected);
}

TEST_F(ChannelTest, ClosesForTheReceiverOnlyWhenTheLastSenderCopyIsGone) {
  auto [tx, rx] = channel<int>(64);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([copy = tx, t]() mutable {
      for (int i = 0; i < 10; ++i) {
        ASSERT_TRUE(copy.send_blocking(t * 100 + i));
      }
    });
  }
  { auto gone = std::move(tx); }
  // The original sender had to go first, or this drain would wait forever after the four copies
  // are gone.
  auto seen = run(drain(std::move(rx)));
  for (auto& thread : threads) {
    thread.join();
  }
  EXPECT_EQ(seen.size(), 40u);
  for (int t = 0; t < 4; ++t) {
    std::vector<int> from_thread;
    for (int v : seen) {
      // Undoes the t * 100 + i coding: 307 is item 7 of thread 3. Order is checked per thread
      // because the threads may interleave freely.
      if (v / 100 == t) {
        from_thread.push_back(v % 100);
      }
    }
    std::vector<int> expected(10);
    std::iota(expected.begin(), expected.end(), 0);
    EXPECT_EQ(from_thread, expected) << "thread " << t;
  }
}

TEST_F(ChannelTest, SendersFailOnceTheReceiverIsGoneOrClosed) {
  {
    auto [tx, rx] = channel<std::string>(1);
    ASSERT_TRUE(tx.try_send("queued"));
    EXPECT_FALSE(tx.try_send("full"));
    rx.close();
    EXPECT_TRUE(tx.is_closed());
    EXPECT_FALSE(tx.try_send("late"));
    EXPECT_FALSE(run(tx.send("late")));
    EXPECT_EQ(rx.try_receive(), "queued");
    EXPECT_EQ(rx.try_receive(), std::nullopt);
  }
  {
    auto [tx, rx] = channel<std::string>(1);
    ASSERT_TRUE(tx.try_send("fills the queue"));
    // Whether this send is already waiting or starts after the receiver is gone, it must return
    // false, so the test needs no synchronisation.
    std::thread blocked([&tx = tx] { EXPECT_FALSE(tx.send_blocking("waits for room")); });
    { auto gone = std::move(rx); }
    blocked.join();
    EXPECT_FALSE(tx.send_blocking("after"));
  }
}

// The transport's reader queues with one lock and keeps a text it could not queue, to wait with it.
// is_closed waits for the queue to empty; senders_gone tells at once that nothing more comes.
TEST_F(ChannelTest, TryPushKeepsWhatItCouldNotQueueAndIsClosedWaitsForTheQueueToEmpty) {
  auto [tx, rx] = channel<std::string>(1);
  std::string first = "first";
  ASSERT_TRUE(tx.try_push(first));
  std::string second = "second";
  EXPECT_FALSE(tx.try_push(second)) << "the queue is full";
  EXPECT_EQ(second, "second");
  EXPECT_FALSE(tx.is_closed());
  EXPECT_FALSE(rx.senders_gone());
  { auto gone = std::move(tx); }
  EXPECT_FALSE(rx.is_closed()) << "a text is still queued";
  EXPECT_TRUE(rx.senders_gone());
  EXPECT_EQ(rx.try_receive(), "first");
  EXPECT_TRUE(rx.is_closed());

  auto [tx2, rx2] = channel<std::string>(1);
  rx2.close();
  EXPECT_TRUE(rx2.senders_gone());
  std::string late = "late";
  EXPECT_FALSE(tx2.try_push(late));
  EXPECT_EQ(late, "late");
  EXPECT_TRUE(tx2.is_closed());
}

}  // namespace
}  // namespace tavrinel::rt
