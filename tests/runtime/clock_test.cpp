/*
 * Checks that the manual clock moves its steady and wall time together yet lets the wall time be
 * set or removed alone, and that the system clock gives plausible readings.
 */
#include "src/runtime/clock.h"

#include <gtest/gtest.h>

namespace tavrinel::rt {
namespace {

using namespace std::chrono_literals;

TEST(ManualClockTest, MovesBothClocksOnlyWhenToldAndCarriesFractionsOfSeconds) {
  ManualClock clock(std::chrono::steady_clock::time_point{} + 1h, 1'000);
  const auto start = clock.now();
  EXPECT_EQ(clock.now(), start);
  clock.advance(299'900ms);
  EXPECT_EQ(clock.now() - start, 299'900ms);
  // 1000 s plus 299.9 s reads as 1299; the next 100 ms completes second 1300.
  EXPECT_EQ(clock.unix_seconds(), 1'299);
  clock.advance(100ms);
  EXPECT_EQ(clock.unix_seconds(), 1'300) << "the fraction left over from before counts";
  clock.set_unix_seconds(-5);
  EXPECT_EQ(clock.unix_seconds(), -5);
  clock.set_unix_seconds(std::nullopt);
  clock.advance(10s);
  EXPECT_EQ(clock.unix_seconds(), std::nullopt);
  // 299.9 + 0.1 + 10 s: changing the wall time left the steady clock alone.
  EXPECT_EQ(clock.now() - start, 310s);
}

TEST(SystemClockTest, ReadsTheWallClockAndAMonotonicClock) {
  const auto& clock = system_clock();
  const auto wall = clock.unix_seconds();
  ASSERT_TRUE(wall.has_value());
  EXPECT_GT(*wall, 1'600'000'000);  // this code was written after 2020
  const auto first = clock.now();
  EXPECT_LE(first, clock.now());
}

}  // namespace
}  // namespace tavrinel::rt
