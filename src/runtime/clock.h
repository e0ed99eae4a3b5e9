#pragma once

// Clocks that rules depending on time read, so that tests can set the time instead of waiting.

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>

namespace tavrinel::rt {

class Clock {
 public:
  virtual ~Clock();
  // The monotonic clock (stands still while the computer sleeps).
  virtual std::chrono::steady_clock::time_point now() const = 0;
  // Whole seconds since 1970-01-01 00:00:00 UTC (negative before it, fraction dropped toward
  // minus infinity); nullopt when the wall clock cannot be read.
  virtual std::optional<std::int64_t> unix_seconds() const = 0;
};

// The system's clocks.
const Clock& system_clock();

// The wall clock in whole seconds since 1970, as files and logs record it; 0 when it stands
// before 1970 or cannot be read.
std::uint64_t unix_now(const Clock& clock = system_clock());

// A clock that only moves when told to. Thread-safe.
class ManualClock : public Clock {
 public:
  explicit ManualClock(
      std::chrono::steady_clock::time_point start = std::chrono::steady_clock::time_point{},
      std::optional<std::int64_t> unix_seconds = std::int64_t{1'700'000'000});

  std::chrono::steady_clock::time_point now() const override;
  std::optional<std::int64_t> unix_seconds() const override;

  // Moves both clocks forward (the wall clock by the whole seconds crossed).
  void advance(std::chrono::steady_clock::duration step);
  // Sets the wall clock alone; nullopt makes it unreadable.
  void set_unix_seconds(std::optional<std::int64_t> seconds);

 private:
  mutable std::mutex mutex_;
  std::chrono::steady_clock::time_point now_;
  std::chrono::steady_clock::duration wall_fraction_{};
  std::optional<std::int64_t> unix_seconds_;
};

}  // namespace tavrinel::rt
