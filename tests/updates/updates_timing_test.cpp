// When checks run: the periodic loop (15 s, then every 300 s with the 3600 s rule), the stale
// check of the interface (600 s), the user's check status, all on a manual clock and a fake feed.

#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "platform/http/fake_http_client.h"
#include "tests/updates/manual_update_clock.h"

namespace tavrinel {
namespace {

using namespace std::chrono_literals;

// Must equal the address the updater builds from the context's site_url, here the site plus
// /updates/linux.json, as the fake client answers by address.
constexpr const char* kFeed = "https://tavrinel.test/site/updates/linux.json";
const WallTime kStart = WallTime(std::chrono::seconds(1'800'000'000));

// Polls in real time, not on the manual clock, because the checks run on the runtime's threads
// while the test waits. A condition that stays false gives false after kPatience.
bool eventually(const std::function<bool()>& condition) {
  const auto deadline = std::chrono::steady_clock::now() + test::ManualUpdateClock::kPatience;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) {
      return false;
    }
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

class UpdatesTimingTest : public ::testing::Test {
 protected:
  UpdatesTimingTest() {
    // 204 means nothing newer, so by default a check succeeds and finds no update.
    http->answer(kFeed, 204);
    context->updates = std::make_shared<Updates>();
    context->settings = updater_settings_for_this_system("", "1.0.0");
    context->settings.platform_keys = {"linux-x86_64"};
    context->services.http = http;
    context->site_url = [] { return std::string("https://tavrinel.test/site"); };
    context->clock = clock;
    // A plain pointer: the context does not keep the runtime alive.
    context->runtime = &runtime;
  }

  // Moves the time on and waits until the loop sleeps again.
  void step(std::chrono::milliseconds by) {
    clock->advance(by);
    // The loop sleeps again after finishing its check, so the tests may read the request count
    // right after a step. A failed assertion here leaves this helper, not the calling test.
    ASSERT_TRUE(clock->wait_until_armed());
  }

  std::shared_ptr<platform::FakeHttpClient> http = std::make_shared<platform::FakeHttpClient>();
  std::shared_ptr<test::ManualUpdateClock> clock =
      std::make_shared<test::ManualUpdateClock>(kStart);
  std::shared_ptr<UpdateContext> context = std::make_shared<UpdateContext>();
  rt::Runtime runtime;
};

TEST_F(UpdatesTimingTest, ThePeriodicLoopAsksAfter15sThenWhenTheLastCheckIsAnHourOld) {
  runtime.spawn(update_check_loop(context));
  // Time may move only once the loop sleeps. Moved earlier, the 15 s would be counted from a later
  // start.
  ASSERT_TRUE(clock->wait_until_armed());
  step(14s);
  EXPECT_EQ(http->requests(), 0);
  step(1s);
  EXPECT_EQ(http->requests(), 1);
  EXPECT_EQ(context->updates->last_check(), kStart + 15s);
  // Eleven wake-ups bring the last check's age to 300, 600 and so on up to 3300 s, all below 3600.
  // The twelfth reaches exactly 3600 s, which counts as due.
  for (int wake_up = 1; wake_up < 12; ++wake_up) {
    step(300s);
    EXPECT_EQ(http->requests(), 1) << "wake-up " << wake_up;
  }
  step(300s);
  EXPECT_EQ(http->requests(), 2);
  EXPECT_EQ(context->updates->last_check(), kStart + 15s + 3600s);
}

TEST_F(UpdatesTimingTest, OnlyThePeriodicCheckReportsItsFailureOnStandardError) {
  http->fail_with("no route to host");
  testing::internal::CaptureStderr();
  runtime.spawn(update_check_loop(context));
  ASSERT_TRUE(clock->wait_until_armed());
  step(15s);
  check_updates_now(context);
  // check_updates_now returns before its check ends, so the test waits for the failure before it
  // takes the captured text. That text must hold the loop's line once and nothing from the user's
  // check.
  ASSERT_TRUE(
      eventually([&] { return context->updates->check().state == UpdateCheckState::Failed; }));
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "update check failed: Could not fetch the update feed: no route to host\n");
}

TEST_F(UpdatesTimingTest, AnOpeningWithinTheFirst15sChecksAndPostponesThePeriodicCheck) {
  runtime.spawn(update_check_loop(context));
  ASSERT_TRUE(clock->wait_until_armed());
  step(5s);
  check_updates_if_stale(context);
  // The request must be out before time moves on. At 15 s the last check is then 10 s old, so the
  // loop skips its turn. Its wake-ups come at 15 s plus multiples of 300 s, so the next periodic
  // check would fall at 3615 s.
  ASSERT_TRUE(eventually([&] { return http->requests() == 1; }));
  step(10s);
  EXPECT_EQ(http->requests(), 1);
}

TEST_F(UpdatesTimingTest, TheStaleCheckStartsAt600sAndNotBefore) {
  // No check has run yet, and that counts as stale.
  check_updates_if_stale(context);
  ASSERT_TRUE(eventually([&] { return http->requests() == 1; }));
  const auto first = context->updates->last_check();
  ASSERT_EQ(first, kStart);

  // No loop runs in this test, so step() would wait for a sleeper that never comes; the clock is
  // advanced directly.
  clock->advance(599s);
  EXPECT_FALSE(update_check_due(*context, kStaleCheckAge));
  check_updates_if_stale(context);
  clock->advance(1s);
  EXPECT_TRUE(update_check_due(*context, kStaleCheckAge));
  EXPECT_FALSE(update_check_due(*context, kPeriodicCheckAge));
  check_updates_if_stale(context);
  ASSERT_TRUE(eventually([&] { return http->requests() == 2; }));
  EXPECT_EQ(context->updates->last_check(), kStart + 600s);
  // Gives a wrongly started third request real time to show up.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(http->requests(), 2);
}

TEST_F(UpdatesTimingTest, AWallClockSetBackMakesEveryCheckDue) {
  runtime.spawn(update_check_loop(context));
  ASSERT_TRUE(clock->wait_until_armed());
  step(15s);
  ASSERT_EQ(http->requests(), 1);
  // Moves the wall time alone; the loop's sleep still ends after the 300 s below. The stored check
  // then lies in the future, so its age is undefined and the check is due, instead of being held
  // back for over an hour.
  clock->set_wall(kStart - 1h);
  EXPECT_TRUE(update_check_due(*context, kStaleCheckAge));
  EXPECT_TRUE(update_check_due(*context, kPeriodicCheckAge));
  step(300s);
  EXPECT_EQ(http->requests(), 2);
}

TEST_F(UpdatesTimingTest, AgesDropTheFractionAndAreUndefinedBeforeTheStoredTime) {
  // The difference is taken first and then cut: 600.5 s minus 0.9 s is 599.6 s, so 599. Cutting
  // both times first would give 600.
  EXPECT_EQ(age_in_seconds(kStart + 900ms, kStart + 600s + 500ms), 599u);
  EXPECT_EQ(age_in_seconds(kStart, kStart + 600s), 600u);
  EXPECT_EQ(age_in_seconds(kStart, kStart), 0u);
  // Even one nanosecond before the stored time gives no age, neither 0 nor a wrapped unsigned
  // number.
  EXPECT_EQ(age_in_seconds(kStart + 1ns, kStart), std::nullopt);
}

TEST_F(UpdatesTimingTest, TheUsersCheckEndsAsLatestFailedOrNone) {
  struct Case {
    const char* name;
    long status;
    std::string body;
    bool fails;
    UpdateCheckState state;
    // Whether the check's status carries the time it ended. A found release has none, as found()
    // shows the result instead.
    bool stamped;
    bool found;
  };
  const std::vector<Case> cases = {
      {"nothing newer", 204, "", false, UpdateCheckState::Latest, true, false},
      {"unreachable", 0, "", true, UpdateCheckState::Failed, true, false},
      {"a newer release", 200,
       R"({"version":"2.0.0","url":"https://tavrinel.test/p.tar.gz","signature":"c2ln"})", false,
       UpdateCheckState::None, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    context->updates = std::make_shared<Updates>();
    http->answer(kFeed, c.status, c.body);
    // An empty value clears the failure set by the case before; otherwise the third case would
    // fail too.
    http->fail_with(c.fails ? std::optional<std::string>("unreachable") : std::nullopt);
    clock->advance(1s);
    testing::internal::CaptureStderr();

    check_updates_now(context);
    // The check runs on the runtime and may be over already, so its final state is accepted as
    // well.
    const auto running = context->updates->check();
    EXPECT_TRUE(running.state == UpdateCheckState::Checking || running.state == c.state);
    ASSERT_TRUE(eventually([&] { return context->updates->check().state == c.state; }));

    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    const auto check = context->updates->check();
    // The manual clock has stood still since the advance above, so the stamp equals the current
    // time exactly.
    EXPECT_EQ(check.at, c.stamped ? std::optional(clock->wall_now()) : std::nullopt);
    EXPECT_EQ(context->updates->found().has_value(), c.found);
  }
}

}  // namespace
}  // namespace tavrinel
