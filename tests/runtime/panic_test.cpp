/*
 * Checks that a panic first calls the installed hook and then throws Panic, and that other escaped
 * exceptions reach the same hook through report_escaped_exception. The hook is shared by all
 * threads, so the fixture clears it after each test.
 */
#include "src/runtime/panic.h"

#include <gtest/gtest.h>

#include <thread>

namespace tavrinel {
namespace {

class PanicHookTest : public ::testing::Test {
 protected:
  // Hooks here capture test locals by reference; one left installed would touch dead variables.
  void TearDown() override { set_panic_hook(nullptr); }
};

TEST_F(PanicHookTest, HookRunsBeforeThePanicIsThrownAndEndsOnlyItsThread) {
  std::optional<PanicInfo> seen;
  set_panic_hook([&](const PanicInfo& info) { seen = info; });

  bool caught = false;
  std::thread worker([&] {
    try {
      panic("lost the thread");
    } catch (const Panic& p) {
      caught = true;
      EXPECT_EQ(p.info().message, "lost the thread");
    }
  });
  // The join also makes the worker's writes to seen and caught visible here.
  worker.join();

  ASSERT_TRUE(caught);
  ASSERT_TRUE(seen.has_value());
  EXPECT_EQ(seen->message, "lost the thread");
  EXPECT_NE(seen->file.find("panic_test.cpp"), std::string::npos);
  EXPECT_GT(seen->line, 0u);
  EXPECT_GT(seen->column, 0u);
  EXPECT_FALSE(seen->backtrace.empty());
}

TEST_F(PanicHookTest, EscapedExceptionIsReportedOnceAndAPanicIsNotReportedTwice) {
  int calls = 0;
  std::optional<std::string> message;
  set_panic_hook([&](const PanicInfo& info) {
    ++calls;
    message = info.message;
  });

  report_escaped_exception(std::make_exception_ptr(std::runtime_error("boom")));
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(message, "boom");

  try {
    panic("once");
  } catch (const Panic&) {
    report_escaped_exception(std::current_exception());
  }
  // The panic itself made call two; reporting the caught Panic again must not make it three.
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(message, "once");
}

TEST_F(PanicHookTest, AThrowingHookDoesNotStopThePanic) {
  set_panic_hook([](const PanicInfo&) { throw std::runtime_error("hook failed"); });
  EXPECT_THROW(panic("still a panic"), Panic);
}

}  // namespace
}  // namespace tavrinel
