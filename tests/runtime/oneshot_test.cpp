/*
 * Checks the three ways a wait on a single-value channel can end: with the value, closed, or timed
 * out. Tests wait in a task through run() or block the test thread, and drop one end by moving it
 * into an object that soon dies.
 */
#include "src/runtime/oneshot.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "tests/runtime/test_support.h"

namespace tavrinel::rt {
namespace {

using namespace test_support;

class OneshotTest : public RuntimeTest {};

TEST_F(OneshotTest, ValueClosedOrTimedOut) {
  {
    auto [tx, rx] = oneshot<bool>();
    std::thread answer([tx = std::move(tx)]() mutable { EXPECT_TRUE(tx.send(true)); });
    auto [status, value] = run(rx.receive(10s));
    answer.join();
    EXPECT_EQ(status, OneshotStatus::Value);
    EXPECT_EQ(value, true);
    EXPECT_EQ(run(rx.receive(10s)).first, OneshotStatus::Closed) << "one value only";
  }
  {
    auto [tx, rx] = oneshot<bool>();
    // The lambda does nothing but own the sender, so the channel closes without a value when the
    // thread's state is destroyed.
    std::thread drop([tx = std::move(tx)] {});
    auto [status, value] = run(rx.receive(10s));
    drop.join();
    EXPECT_EQ(status, OneshotStatus::Closed);
    EXPECT_FALSE(value);
    EXPECT_TRUE(rx.is_closed());
  }
  {
    auto [tx, rx] = oneshot<bool>();
    EXPECT_EQ(run(rx.receive(1ms)).first, OneshotStatus::TimedOut);
    EXPECT_FALSE(rx.is_closed());
    ASSERT_TRUE(tx.send(false));
    // The 1ms wait left the receiver open, and a limit of 0ms still takes a value already there.
    EXPECT_EQ(run(rx.receive(0ms)), std::make_pair(OneshotStatus::Value, std::optional(false)))
        << "a value that came after a timed-out wait is still there";
  }
}

TEST_F(OneshotTest, SenderLearnsThatTheReceiverIsGone) {
  auto [tx, rx] = oneshot<std::string>();
  EXPECT_FALSE(tx.is_closed());
  { auto gone = std::move(rx); }
  EXPECT_TRUE(tx.is_closed());
  EXPECT_FALSE(tx.send("late answer"));
}

TEST_F(OneshotTest, HugeLimitsDoNotOverflowAndNegativeOnesDoNotWait) {
  auto [tx, rx] = oneshot<int>();
  ASSERT_TRUE(tx.send(5));
  // In nanoseconds this limit exceeds 64 bits, so a plain now-plus-limit deadline could wrap into
  // the past.
  EXPECT_EQ(run(rx.receive(std::chrono::milliseconds::max())).second, 5);
  auto [tx2, rx2] = oneshot<int>();
  EXPECT_EQ(run(rx2.receive(-5ms)).first, OneshotStatus::TimedOut);
  EXPECT_EQ(rx2.receive_blocking(-5ms).first, OneshotStatus::TimedOut);
  { auto gone = std::move(tx2); }
  // The sender is already gone, so this returns despite the huge limit.
  EXPECT_EQ(rx2.receive_blocking(std::chrono::milliseconds::max()).first, OneshotStatus::Closed);
}

}  // namespace
}  // namespace tavrinel::rt
