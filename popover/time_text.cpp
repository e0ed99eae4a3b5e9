/*
 * Formats a remaining time and a last contact as short texts. Both reduce their double to whole
 * units through `saturating_whole` before any integer arithmetic, so extreme input gives an odd
 * number at worst, not an overflow.
 */
#include "popover/time_text.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <limits>

namespace tavrinel::popover {
namespace {

constexpr std::string_view kNeverConnected = "Never connected";
constexpr std::string_view kJustNow = "Last seen just now";
constexpr std::string_view kLastSeen = "Last seen ";
constexpr std::string_view kMinutesAgo = " min ago";
constexpr std::string_view kHoursAgo = " h ago";
constexpr std::string_view kDaysAgo = " d ago";

}  // namespace

std::int64_t saturating_whole(double value) {
  // NaN fails both range comparisons below and would reach the cast, which is undefined for it.
  if (std::isnan(value)) {
    return 0;
  }
  // 2^63 is exact as a double; anything at or beyond it does not fit.
  constexpr double kLimit = 9223372036854775808.0;
  if (value >= kLimit) {
    return std::numeric_limits<std::int64_t>::max();
  }
  if (value <= -kLimit) {
    return std::numeric_limits<std::int64_t>::min();
  }
  return static_cast<std::int64_t>(std::trunc(value));
}

std::string expiry_text(double seconds) {
  std::int64_t whole = saturating_whole(seconds);
  if (whole < 0) {
    whole = 0;
  }
  // The largest 64-bit count gives 18 digits of minutes, so with the colon, two digits and the
  // terminator 22 bytes are used.
  char text[48];
  std::snprintf(text, sizeof text, "%lld:%02lld", static_cast<long long>(whole / 60),
                static_cast<long long>(whole % 60));
  return text;
}

std::string last_seen_text(double last_seen, double now) {
  if (last_seen == 0) {
    return std::string(kNeverConnected);
  }
  // A `last_seen` ahead of `now` gives a negative or zero count and reads as just now. Larger
  // units round down: 119 minutes give 1 h, 1439 give 23 h and 2879 give 1 d.
  std::int64_t minutes = saturating_whole((now - last_seen) / 60);
  if (minutes < 1) {
    return std::string(kJustNow);
  }
  std::string text(kLastSeen);
  if (minutes <= 59) {
    text += std::to_string(minutes);
    text += kMinutesAgo;
  } else if (minutes <= 1439) {
    text += std::to_string(minutes / 60);
    text += kHoursAgo;
  } else {
    text += std::to_string(minutes / 1440);
    text += kDaysAgo;
  }
  return text;
}

std::string last_seen_text(double last_seen) {
  auto now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch());
  return last_seen_text(last_seen, now.count());
}

}  // namespace tavrinel::popover
