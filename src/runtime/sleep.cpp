#include "src/runtime/sleep.h"

#include <functional>
#include <memory>
#include <mutex>

#include "src/runtime/wait_list.h"

namespace tavrinel::rt {

namespace {

// Nothing ever wakes a sleep but its deadline or its cancellation.
struct Nothing {
  std::mutex mutex;
  detail::WaitList waiters;
};

}  // namespace

Task<void> sleep_until(std::chrono::steady_clock::time_point deadline) {
  auto nothing = std::make_shared<Nothing>();
  const detail::WaitPoint point{nothing, &nothing->mutex, &nothing->waiters};
  const std::function<bool()> never = [] { return false; };
  co_await detail::park(point, never, deadline);
}

Task<void> sleep_for(std::chrono::milliseconds duration) {
  co_await sleep_until(detail::deadline_after(duration));
}

}  // namespace tavrinel::rt
