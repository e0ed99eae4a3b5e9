/*
 * Supplies the time behind one interface, either from the system or from a clock set by hand. The
 * manual clock keeps its monotonic time, its wall time and the part of a second not yet counted
 * under one mutex, so that advance() moves them together.
 */
#include "src/runtime/clock.h"

#include <time.h>

namespace tavrinel::rt {

Clock::~Clock() = default;

namespace {

class SystemClock final : public Clock {
 public:
  std::chrono::steady_clock::time_point now() const override {
    return std::chrono::steady_clock::now();
  }

  std::optional<std::int64_t> unix_seconds() const override {
    timespec now{};
    if (::clock_gettime(CLOCK_REALTIME, &now) != 0) {
      return std::nullopt;
    }
    // tv_nsec is never negative, so tv_sec already rounds toward minus infinity.
    return static_cast<std::int64_t>(now.tv_sec);
  }
};

}  // namespace

// Readings before 1970 are clamped, so -5 gives 0 and does not wrap to a huge unsigned number.
std::uint64_t unix_now(const Clock& clock) {
  const auto seconds = clock.unix_seconds();
  return seconds && *seconds > 0 ? static_cast<std::uint64_t>(*seconds) : 0;
}

const Clock& system_clock() {
  static const SystemClock clock;
  return clock;
}

ManualClock::ManualClock(std::chrono::steady_clock::time_point start,
                         std::optional<std::int64_t> unix_seconds)
    : now_(start), unix_seconds_(unix_seconds) {}

std::chrono::steady_clock::time_point ManualClock::now() const {
  std::lock_guard lock(mutex_);
  return now_;
}

std::optional<std::int64_t> ManualClock::unix_seconds() const {
  std::lock_guard lock(mutex_);
  return unix_seconds_;
}

void ManualClock::advance(std::chrono::steady_clock::duration step) {
  std::lock_guard lock(mutex_);
  now_ += step;
  wall_fraction_ += step;
  // Carries the remainder between calls: two steps of 1.5 s add 1 second and then 2, not 1 each
  // time.
  const auto whole = std::chrono::floor<std::chrono::seconds>(wall_fraction_);
  wall_fraction_ -= whole;
  if (unix_seconds_) {
    *unix_seconds_ += whole.count();
  }
}

void ManualClock::set_unix_seconds(std::optional<std::int64_t> seconds) {
  std::lock_guard lock(mutex_);
  unix_seconds_ = seconds;
  // The next second now counts from this setting, without a remainder left from earlier steps.
  wall_fraction_ = {};
}

}  // namespace tavrinel::rt
