#include "src/runtime/wake_up.h"

#include <utility>

namespace tavrinel::rt {

void WakeUp::notify() {
  // A waiter parks only after seeing no signal under the lock, so one that parked before this
  // store is linked by now, and the wake below reaches it; a stored signal was announced by the
  // notify that stored it.
  if (signalled_.exchange(true)) {
    return;
  }
  std::lock_guard lock(mutex_);
  waiters_.wake_all();
}

Task<void> WakeUp::wait() {
  const detail::WaitPoint point{weak_from_this().lock(), &mutex_, &waiters_};
  const std::function<bool()> ready = [this] { return signalled_.load(); };
  for (;;) {
    co_await detail::park(point, ready);
    if (signalled_.exchange(false)) {
      co_return;
    }
  }
}

bool WakeUp::try_take() {
  return signalled_.exchange(false);
}

bool WakeUp::has_waiter() {
  std::lock_guard lock(mutex_);
  return !waiters_.empty();
}

}  // namespace tavrinel::rt
