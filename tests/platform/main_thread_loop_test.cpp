/*
 * Exercises MainLoop with a second thread in the main thread's role: it sits in run() while the
 * test thread hands it jobs through run_on_main(). Promises carry results back, so the test waits
 * without polling. quit() is what lets run() return, so it has to come before join(). Once the
 * loop has ended, queued jobs are destroyed unrun and new ones are refused.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "platform/main_thread/main_thread.h"

namespace tavrinel::platform {
namespace {

TEST(MainLoop, RunsPostedJobsInOrderOnItsThreadAndNestedOnesAtOnce) {
  MainLoop loop;
  std::vector<std::string> order;  // touched only on the loop's thread
  std::promise<std::thread::id> loop_thread;
  std::thread main([&] {
    loop_thread.set_value(std::this_thread::get_id());
    loop.run();
  });
  const std::thread::id main_id = loop_thread.get_future().get();

  std::vector<std::thread::id> ran_on;
  std::promise<void> done;
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(loop.run_on_main([&, i] {
      ran_on.push_back(std::this_thread::get_id());
      order.push_back("job " + std::to_string(i));
      if (i == 0) {
        // From the main thread itself: runs before this job returns, ahead of jobs 1 and 2.
        EXPECT_TRUE(loop.run_on_main([&] { order.push_back("nested"); }));
      }
    }));
  }
  // Jobs run in posting order, so once this last one has run, the three before it have too.
  ASSERT_TRUE(loop.run_on_main([&done] { done.set_value(); }));
  done.get_future().wait();
  loop.quit();
  // After the join, order and ran_on can be read here without a lock.
  main.join();

  EXPECT_EQ(order, (std::vector<std::string>{"job 0", "nested", "job 1", "job 2"}));
  for (const std::thread::id id : ran_on) {
    EXPECT_EQ(id, main_id);
  }
}

TEST(MainLoop, EndedLoopDropsQueuedJobsAndRefusesNewOnes) {
  MainLoop loop;
  auto owned = std::make_shared<int>(1);
  std::weak_ptr<int> watch = owned;
  ASSERT_TRUE(loop.run_on_main([owned = std::move(owned)] { FAIL() << "ran after quit"; }));
  loop.quit();
  EXPECT_TRUE(watch.expired()) << "the queued job was dropped with what it owned";
  loop.run();  // returns at once

  auto refused = std::make_shared<int>(2);
  std::weak_ptr<int> refused_watch = refused;
  EXPECT_FALSE(loop.run_on_main([refused = std::move(refused)] { FAIL() << "ran after quit"; }));
  // A refused job must be destroyed as well, or what it captured would stay alive.
  EXPECT_TRUE(refused_watch.expired());
}

TEST(MainLoop, JobsMayOwnMoveOnlyValues) {
  MainLoop loop;
  std::promise<int> result;
  std::future<int> value = result.get_future();
  auto payload = std::make_unique<int>(42);
  std::thread main([&] { loop.run(); });
  // The lambda owns a unique_ptr and a promise, so it cannot be copied; run_on_main() has to move
  // it all the way to the loop's thread.
  ASSERT_TRUE(
      loop.run_on_main([payload = std::move(payload), result = std::move(result)]() mutable {
        result.set_value(*payload);
      }));
  EXPECT_EQ(value.get(), 42);
  loop.quit();
  main.join();
}

}  // namespace
}  // namespace tavrinel::platform
