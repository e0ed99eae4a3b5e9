/*
 * Checks the countdown and last-seen texts and the rounding to whole numbers, with tables of
 * ordinary, boundary and extreme inputs. Fractions are cut off towards zero, and values outside
 * the 64-bit range stop at its ends.
 */
#include "popover/time_text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace tavrinel::popover {
namespace {

TEST(TimeText, ExpiryTable) {
  // Minutes never roll over into hours: 3725 s is 62 * 60 + 5, shown as 62:05. The largest count,
  // 9223372036854775807 s, leaves 7 s after 153722867280912930 whole minutes.
  const struct {
    double seconds;
    const char* text;
  } rows[] = {
      {300, "5:00"},
      {59.9, "0:59"},
      {-3, "0:00"},
      {3725, "62:05"},
      {0, "0:00"},
      {60.5, "1:00"},
      {61, "1:01"},
      {-0.5, "0:00"},
      {599.999, "9:59"},
      {NAN, "0:00"},
      {-INFINITY, "0:00"},
      // Beyond the signed 64-bit range the count stops at its largest value.
      {1e300, "153722867280912930:07"},
      {INFINITY, "153722867280912930:07"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(expiry_text(row.seconds), row.text) << row.seconds;
  }
}

TEST(TimeText, LastSeenTable) {
  // Zero means never seen and is not treated as a time. Units are cut, not rounded: 1439 minutes
  // is still 23 h. In the far past it is the minutes that saturate: 9223372036854775807 / 1440
  // gives 6405119470038038 days.
  const double now = 1'765'900'000.25;
  const struct {
    double last_seen;
    const char* text;
  } rows[] = {
      {0, "Never connected"},
      {now - 30, "Last seen just now"},
      {now - 59.9, "Last seen just now"},
      {now + 600, "Last seen just now"},  // a time in the future
      {now - 60, "Last seen 1 min ago"},
      {now - 59 * 60, "Last seen 59 min ago"},
      {now - 60 * 60, "Last seen 1 h ago"},
      {now - 1439 * 60, "Last seen 23 h ago"},
      {now - 1440 * 60, "Last seen 1 d ago"},
      {now - (2 * 86400 + 3 * 3600), "Last seen 2 d ago"},
      {-1e300, "Last seen 6405119470038038 d ago"},  // far past: the count saturates
      {1e300, "Last seen just now"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(last_seen_text(row.last_seen, now), row.text) << row.last_seen;
  }
}

TEST(TimeText, SaturatingWhole) {
  // A plain cast of NaN or an out-of-range double is undefined in C++. 9223372036854774784 is the
  // largest double below 2^63, so it must convert exactly and not be clamped.
  constexpr auto max = std::numeric_limits<std::int64_t>::max();
  constexpr auto min = std::numeric_limits<std::int64_t>::min();
  const struct {
    double value;
    std::int64_t whole;
  } rows[] = {
      {2.9, 2},         {-2.9, -2},
      {NAN, 0},         {9.3e18, max},
      {-9.3e18, min},   {INFINITY, max},
      {-INFINITY, min}, {9223372036854774784.0, 9223372036854774784},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(saturating_whole(row.value), row.whole) << row.value;
  }
}

TEST(TimeText, LastSeenAgainstTheClock) {
  EXPECT_EQ(last_seen_text(0), "Never connected");
  // One second after 1970 was more than 20 000 days ago.
  std::string text = last_seen_text(1);
  // The prefix is 10 characters long, so the number starts at index 10 and stoll stops at the
  // space after it.
  EXPECT_TRUE(text.starts_with("Last seen ") && text.ends_with(" d ago")) << text;
  EXPECT_GT(std::stoll(text.substr(10)), 20000) << text;
}

}  // namespace
}  // namespace tavrinel::popover
