/*
 * Checks a watch, where a sender replaces one shared value and each receiver keeps its own record
 * of the version it last saw. The tests send first and then drive changed() with run(): it gives
 * true for an unseen version, false once the sender is gone and nothing is unseen, and otherwise
 * keeps waiting.
 */
#include "src/runtime/watch.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "src/runtime/sleep.h"
#include "tests/runtime/test_support.h"

namespace tavrinel::rt {
namespace {

using namespace test_support;

class WatchTest : public RuntimeTest {};

TEST_F(WatchTest, ReceiverSeesOnlyTheLatestValueOnce) {
  auto [tx, rx] = watch<std::string>("initial");
  EXPECT_FALSE(rx.has_changed());
  tx.send("first");
  tx.send("second");
  EXPECT_TRUE(rx.has_changed());
  EXPECT_TRUE(run(rx.changed()));
  EXPECT_EQ(rx.borrow_and_update(), "second");
  EXPECT_FALSE(rx.has_changed());
  auto wait = run([](WatchReceiver<std::string>& rx) -> Task<bool> {
    // The sleep bounds a wait that should not end. Index 0 would mean that changed() ended first.
    auto outcome = co_await (rx.changed() || sleep_for(5ms));
    co_return outcome.index() == 0;
  }(rx));
  EXPECT_FALSE(wait) << "no new version, so the wait must not end by itself";
}

TEST_F(WatchTest, CopiesAndSubscriptionsStartFromWhatTheySeeAndAreCounted) {
  auto [tx, rx] = watch<int>(0);
  EXPECT_EQ(tx.receiver_count(), 1u);
  tx.send(1);
  {
    WatchReceiver<int> copy = rx;      // has not seen 1, like rx
    auto subscribed = tx.subscribe();  // counts 1 as seen
    EXPECT_EQ(tx.receiver_count(), 3u);
    EXPECT_TRUE(copy.has_changed());
    EXPECT_FALSE(subscribed.has_changed());
    EXPECT_EQ(copy.borrow_and_update(), 1);
    EXPECT_TRUE(rx.has_changed()) << "a copy keeps its own record of what it saw";
  }
  // Both inner receivers have left their scope, so the count falls from 3 back to 1.
  EXPECT_EQ(tx.receiver_count(), 1u);
}

TEST_F(WatchTest, SendIfModifiedWakesOnlyWhenSomethingChanged) {
  auto [tx, rx] = watch<int>(7);
  // The callback's result decides whether a version is made: the value is already 7, so it returns
  // false. The next call stores 8 and returns true, and send_modify then makes it 9.
  EXPECT_FALSE(tx.send_if_modified([](int& v) { return v == 7 ? false : (v = 7, true); }));
  EXPECT_FALSE(rx.has_changed());
  EXPECT_TRUE(tx.send_if_modified([](int& v) { return v == 8 ? false : (v = 8, true); }));
  EXPECT_TRUE(rx.has_changed());
  tx.send_modify([](int& v) { v += 1; });
  EXPECT_EQ(rx.borrow_and_update(), 9);
  EXPECT_EQ(tx.borrow(), 9);
}

TEST_F(WatchTest, SenderGoneEndsWaitsAfterTheLastUnseenVersion) {
  auto [tx, rx] = watch<int>(0);
  tx.send(1);
  { auto gone = std::move(tx); }
  EXPECT_TRUE(rx.is_closed());
  EXPECT_TRUE(run(rx.changed())) << "the version sent before the sender left is still seen";
  // The first changed() used up the only unseen version, so this one ends with false.
  EXPECT_FALSE(run(rx.changed()));
  EXPECT_EQ(rx.borrow(), 1);
}

TEST_F(WatchTest, ValuelessChangeWatchCountsSignalsWithoutReceivers) {
  auto [tx, first] = change_watch();
  { auto gone = std::move(first); }
  EXPECT_EQ(tx.receiver_count(), 0u);
  tx.send({});  // nobody listens: still fine
  // A subscription starts at the current version, so the signal sent before it is not news to it.
  auto later = tx.subscribe();
  EXPECT_FALSE(later.has_changed());
  tx.send({});
  EXPECT_TRUE(run(later.changed()));
}

TEST_F(WatchTest, EndsUsedAfterBeingMovedFromPanic) {
  auto [tx, rx] = watch<int>(0);
  auto sender = std::move(tx);
  auto receiver = std::move(rx);
  EXPECT_THROW(tx.send(1), Panic);
  EXPECT_THROW(rx.borrow(), Panic);
  // Moving a receiver hands over its place, so it is still counted once.
  EXPECT_EQ(sender.receiver_count(), 1u);
}

}  // namespace
}  // namespace tavrinel::rt
