#include "src/runtime/unbounded_queue.h"

#include <gtest/gtest.h>

#include <deque>
#include <numeric>
#include <thread>
#include <vector>

#include "src/runtime/sleep.h"
#include "tests/runtime/test_support.h"

namespace tavrinel::rt {
namespace {

using namespace test_support;

class UnboundedQueueTest : public RuntimeTest {};

// The input queue: sessions on the run time send without ever waiting; one plain thread drains.
TEST_F(UnboundedQueueTest, SendersNeverWaitAndTheReaderThreadGetsEverythingInOrder) {
  auto [tx, rx] = unbounded_queue<int>();
  constexpr int kEvents = 10'000;
  std::vector<int> seen;
  std::thread reader([&, rx = std::move(rx)]() mutable {
    while (auto event = rx.receive_blocking()) {
      seen.push_back(*event);
    }
  });
  run([](UnboundedSender<int> tx) -> Task<void> {
    for (int i = 0; i < kEvents; ++i) {
      EXPECT_TRUE(tx.send(i));
    }
    co_return;
  }(std::move(tx)));
  reader.join();  // ends because the last sender is gone
  std::vector<int> expected(kEvents);
  std::iota(expected.begin(), expected.end(), 0);
  EXPECT_EQ(seen, expected);
}

TEST_F(UnboundedQueueTest, SendFailsOnceTheReaderIsGone) {
  auto [tx, rx] = unbounded_queue<int>();
  auto copy = tx;
  EXPECT_TRUE(copy.send(1));
  { auto gone = std::move(rx); }
  EXPECT_TRUE(tx.is_closed());
  EXPECT_FALSE(tx.send(2));
  EXPECT_FALSE(copy.send(3));
}

// A session hands over the input of several texts at once; the input thread takes all of it in
// one wake-up, in order, interleaved with what other senders queued in between.
TEST_F(UnboundedQueueTest, BatchesGoInAndComeOutWholeAndInOrder) {
  auto [tx, rx] = unbounded_queue<int>();
  auto other = tx;
  std::vector<int> batch{1, 2, 3};
  EXPECT_TRUE(tx.send_all(batch));
  EXPECT_TRUE(batch.empty());
  EXPECT_TRUE(other.send(4));
  std::vector<int> nothing;
  EXPECT_TRUE(tx.send_all(nothing));
  EXPECT_EQ(rx.receive_all_blocking(), (std::deque<int>{1, 2, 3, 4}));

  std::thread sender([tx = std::move(tx), other = std::move(other)]() mutable {
    std::vector<int> later{5, 6};
    tx.send_all(later);
  });
  std::vector<int> seen;
  for (auto next = rx.receive_all_blocking(); !next.empty(); next = rx.receive_all_blocking()) {
    seen.insert(seen.end(), next.begin(), next.end());
  }
  sender.join();
  EXPECT_EQ(seen, (std::vector<int>{5, 6})) << "an empty batch only once every sender is gone";

  auto [tx3, rx3] = unbounded_queue<int>();
  { auto gone = std::move(rx3); }
  std::vector<int> dropped{7};
  EXPECT_FALSE(tx3.send_all(dropped));
  EXPECT_TRUE(dropped.empty());
}

TEST_F(UnboundedQueueTest, TimedReceiveTellsTimeoutFromClosed) {
  auto [tx, rx] = unbounded_queue<int>();
  EXPECT_EQ(rx.receive_blocking_for(1ms), std::nullopt);
  EXPECT_FALSE(rx.is_closed());
  tx.send(4);
  EXPECT_EQ(rx.receive_blocking_for(0ms), 4);
  EXPECT_EQ(run(rx.receive() || sleep_for(1ms)).index(), 1u);
  { auto gone = std::move(tx); }
  EXPECT_EQ(rx.receive_blocking_for(std::chrono::milliseconds::max()), std::nullopt);
  EXPECT_TRUE(rx.is_closed());
  EXPECT_EQ(run(rx.receive()), std::nullopt);
}

}  // namespace
}  // namespace tavrinel::rt
