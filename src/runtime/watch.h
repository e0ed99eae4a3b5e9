#pragma once

// The latest value of something, with a version that advances on every change and a count of
// the receivers. Receivers see only the latest value, never a history. One sender (move-only);
// any number of receivers (a copy is a new receiver that has seen what the original saw).
// `changed()` may be raced with `||`: a version not yet seen stays unseen when the wait loses.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <variant>

#include "src/runtime/panic.h"
#include "src/runtime/task.h"
#include "src/runtime/wait_list.h"
#include "src/runtime/wake_up.h"

namespace tavrinel::rt {

namespace detail {

template <class T>
struct WatchState {
  explicit WatchState(T initial) : value(std::move(initial)) {}

  mutable std::mutex mutex;
  T value;
  std::uint64_t version = 0;
  std::size_t receivers = 0;
  bool sender_gone = false;
  WaitList waiters;
};

}  // namespace detail

template <class T>
class WatchReceiver;

template <class T>
class WatchSender {
 public:
  WatchSender(const WatchSender&) = delete;
  WatchSender& operator=(const WatchSender&) = delete;
  WatchSender(WatchSender&& other) noexcept = default;
  WatchSender& operator=(WatchSender&& other) noexcept {
    if (this != &other) {
      drop();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~WatchSender() { drop(); }

  // Stores the value, advances the version and wakes every receiver (also when there is none).
  void send(T value) {
    send_modify([&](T& current) { current = std::move(value); });
  }

  // Changes the value in place, then as send().
  void send_modify(const std::function<void(T&)>& modify) {
    send_if_modified([&](T& current) {
      modify(current);
      return true;
    });
  }

  // Lets `modify` change the value in place; only when it returns true does the version advance
  // and are the receivers woken. Returns what `modify` returned.
  bool send_if_modified(const std::function<bool(T&)>& modify) {
    auto& state = checked();
    std::lock_guard lock(state.mutex);
    if (!modify(state.value)) {
      return false;
    }
    ++state.version;
    state.waiters.wake_all();
    return true;
  }

  // The number of live receivers.
  std::size_t receiver_count() const {
    auto& state = checked();
    std::lock_guard lock(state.mutex);
    return state.receivers;
  }

  // A new receiver that counts the current value as seen.
  WatchReceiver<T> subscribe() const {
    checked();
    return WatchReceiver<T>(state_);
  }

  // A copy of the current value.
  T borrow() const {
    auto& state = checked();
    std::lock_guard lock(state.mutex);
    return state.value;
  }

 private:
  template <class U>
  friend std::pair<WatchSender<U>, WatchReceiver<U>> watch(U initial);

  explicit WatchSender(std::shared_ptr<detail::WatchState<T>> state) : state_(std::move(state)) {}

  detail::WatchState<T>& checked() const {
    if (!state_) {
      panic("watch sender used after it was moved from");
    }
    return *state_;
  }

  void drop() {
    if (!state_) {
      return;
    }
    std::lock_guard lock(state_->mutex);
    state_->sender_gone = true;
    state_->waiters.wake_all();
  }

  std::shared_ptr<detail::WatchState<T>> state_;
};

template <class T>
class WatchReceiver {
 public:
  WatchReceiver(const WatchReceiver& other) : state_(other.state_), seen_(other.seen_) { join(); }
  WatchReceiver(WatchReceiver&& other) noexcept
      : state_(std::move(other.state_)), seen_(other.seen_) {}
  WatchReceiver& operator=(WatchReceiver other) noexcept {
    std::swap(state_, other.state_);
    std::swap(seen_, other.seen_);
    return *this;
  }
  ~WatchReceiver() {
    if (state_) {
      std::lock_guard lock(state_->mutex);
      --state_->receivers;
    }
  }

  // Returns true (and marks it seen) once the version has moved past the one this receiver saw;
  // false when the sender is gone and nothing new is left to see.
  Task<bool> changed() {
    checked();
    auto state = state_;
    const detail::WaitPoint point{state, &state->mutex, &state->waiters};
    const std::function<bool()> ready = [this, s = state.get()] {
      return s->version != seen_ || s->sender_gone;
    };
    for (;;) {
      co_await detail::park(point, ready);
      std::lock_guard lock(state->mutex);
      if (state->version != seen_) {
        seen_ = state->version;
        co_return true;
      }
      if (state->sender_gone) {
        co_return false;
      }
    }
  }

  // A copy of the latest value, which then counts as seen.
  T borrow_and_update() {
    auto& state = checked();
    std::lock_guard lock(state.mutex);
    seen_ = state.version;
    return state.value;
  }

  // A copy of the latest value; what this receiver has seen does not change.
  T borrow() const {
    auto& state = checked();
    std::lock_guard lock(state.mutex);
    return state.value;
  }

  // True when there is a version this receiver has not seen.
  bool has_changed() const {
    auto& state = checked();
    std::lock_guard lock(state.mutex);
    return state.version != seen_;
  }

  // Notifies `wake` at every new version and when the sender goes, for as long as `wake` lives
  // (see wake_up.h). A copy of this receiver does not notify it.
  void notify_on(const std::shared_ptr<WakeUp>& wake) {
    auto& state = checked();
    std::lock_guard lock(state.mutex);
    state.waiters.observe(wake);
  }

  // True once the sender is gone.
  bool is_closed() const {
    auto& state = checked();
    std::lock_guard lock(state.mutex);
    return state.sender_gone;
  }

 private:
  template <class U>
  friend class WatchSender;
  template <class U>
  friend std::pair<WatchSender<U>, WatchReceiver<U>> watch(U initial);

  explicit WatchReceiver(std::shared_ptr<detail::WatchState<T>> state) : state_(std::move(state)) {
    std::lock_guard lock(state_->mutex);
    seen_ = state_->version;
    ++state_->receivers;
  }

  void join() {
    if (state_) {
      std::lock_guard lock(state_->mutex);
      ++state_->receivers;
    }
  }

  detail::WatchState<T>& checked() const {
    if (!state_) {
      panic("watch receiver used after it was moved from");
    }
    return *state_;
  }

  std::shared_ptr<detail::WatchState<T>> state_;
  std::uint64_t seen_ = 0;
};

template <class T>
std::pair<WatchSender<T>, WatchReceiver<T>> watch(T initial) {
  auto state = std::make_shared<detail::WatchState<T>>(std::move(initial));
  WatchReceiver<T> receiver(state);
  return {WatchSender<T>(std::move(state)), std::move(receiver)};
}

// A watch that carries no value, only the fact that something changed.
using ChangeSender = WatchSender<std::monostate>;
using ChangeReceiver = WatchReceiver<std::monostate>;

inline std::pair<ChangeSender, ChangeReceiver> change_watch() {
  return watch(std::monostate{});
}

}  // namespace tavrinel::rt
