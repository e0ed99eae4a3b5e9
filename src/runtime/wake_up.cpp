#include "src/runtime/wake_up.h"

#include <utility>

namespace tavrinel::rt {

void WakeUp::notify() {
  std::lock_guard lock(mutex_);
  signalled_ = true;
  waiters_.wake_all();
}

Task<void> WakeUp::wait() {
  const detail::WaitPoint point{weak_from_this().lock(), &mutex_, &waiters_};
  const std::function<bool()> ready = [this] { return signalled_; };
  for (;;) {
    co_await detail::park(point, ready);
    std::lock_guard lock(mutex_);
    if (signalled_) {
      signalled_ = false;
      co_return;
    }
  }
}

bool WakeUp::try_take() {
  std::lock_guard lock(mutex_);
  return std::exchange(signalled_, false);
}

}  // namespace tavrinel::rt
