#pragma once

// A channel for exactly one value: the receiver learns the value, that the sender was dropped
// without one, or that its time limit passed. Both ends are move-only. `receive()` may be raced
// with `||`: when it loses, a value that arrived stays for the next receive.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "src/runtime/task.h"
#include "src/runtime/wait_list.h"
#include "src/runtime/wake_up.h"

namespace tavrinel::rt {

enum class OneshotStatus { Value, Closed, TimedOut };

namespace detail {

template <class T>
struct OneshotState {
  std::mutex mutex;
  std::condition_variable changed;
  std::optional<T> value;
  bool sender_done = false;
  bool receiver_gone = false;
  WaitList waiters;

  bool settled() const { return value.has_value() || sender_done; }
};

}  // namespace detail

template <class T>
class OneshotReceiver;

template <class T>
class OneshotSender {
 public:
  OneshotSender(const OneshotSender&) = delete;
  OneshotSender& operator=(const OneshotSender&) = delete;
  OneshotSender(OneshotSender&& other) noexcept = default;
  OneshotSender& operator=(OneshotSender&& other) noexcept {
    if (this != &other) {
      finish();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~OneshotSender() { finish(); }

  // Hands the value over; false (value dropped) when the receiver is gone or a value was sent
  // already. The sender is spent either way.
  bool send(T value) {
    if (!state_) {
      return false;
    }
    std::lock_guard lock(state_->mutex);
    const bool accepted = !state_->receiver_gone && !state_->sender_done;
    if (accepted) {
      state_->value.emplace(std::move(value));
    }
    settle_locked();
    return accepted;
  }

  // True once the receiver is gone.
  bool is_closed() const {
    if (!state_) {
      return true;
    }
    std::lock_guard lock(state_->mutex);
    return state_->receiver_gone;
  }

 private:
  template <class U>
  friend std::pair<OneshotSender<U>, OneshotReceiver<U>> oneshot();

  explicit OneshotSender(std::shared_ptr<detail::OneshotState<T>> state)
      : state_(std::move(state)) {}

  void settle_locked() {
    if (!state_->sender_done) {
      state_->sender_done = true;
      state_->waiters.wake_all();
      state_->changed.notify_all();
    }
  }

  void finish() {
    if (!state_) {
      return;
    }
    std::lock_guard lock(state_->mutex);
    settle_locked();
  }

  std::shared_ptr<detail::OneshotState<T>> state_;
};

template <class T>
class OneshotReceiver {
 public:
  using Result = std::pair<OneshotStatus, std::optional<T>>;

  OneshotReceiver(const OneshotReceiver&) = delete;
  OneshotReceiver& operator=(const OneshotReceiver&) = delete;
  OneshotReceiver(OneshotReceiver&& other) noexcept = default;
  OneshotReceiver& operator=(OneshotReceiver&& other) noexcept {
    if (this != &other) {
      drop();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~OneshotReceiver() { drop(); }

  // Waits at most `limit` for the value. {Value, value} when it came; {Closed, nullopt} when the
  // sender was dropped without one (or the value was taken before); {TimedOut, nullopt} when the
  // limit passed first, in which case a later call can still get the value.
  Task<Result> receive(std::chrono::milliseconds limit) {
    auto state = state_;
    if (!state) {
      co_return Result{OneshotStatus::Closed, std::nullopt};
    }
    const auto deadline = detail::deadline_after(limit);
    const detail::WaitPoint point{state, &state->mutex, &state->waiters};
    const std::function<bool()> ready = [s = state.get()] { return s->settled(); };
    for (;;) {
      const auto wake = co_await detail::park(point, ready, deadline);
      if (wake == detail::Wake::TimedOut) {
        co_return Result{OneshotStatus::TimedOut, std::nullopt};
      }
      std::lock_guard lock(state->mutex);
      if (state->settled()) {
        co_return take_locked(*state);
      }
    }
  }

  // The same for threads outside the run time; never call it on a worker of the run time.
  Result receive_blocking(std::chrono::milliseconds limit) {
    detail::forbid_on_worker("OneshotReceiver::receive_blocking");
    if (!state_) {
      return {OneshotStatus::Closed, std::nullopt};
    }
    const auto deadline = detail::deadline_after(limit);
    std::unique_lock lock(state_->mutex);
    if (!state_->changed.wait_until(lock, deadline, [&] { return state_->settled(); })) {
      return {OneshotStatus::TimedOut, std::nullopt};
    }
    return take_locked(*state_);
  }

  // The value when it has come; nullopt otherwise.
  std::optional<T> try_receive() {
    if (!state_) {
      return std::nullopt;
    }
    std::lock_guard lock(state_->mutex);
    return std::exchange(state_->value, std::nullopt);
  }

  // Notifies `wake` when the value comes or the sender goes without one, for as long as `wake`
  // lives (see wake_up.h).
  void notify_on(const std::shared_ptr<WakeUp>& wake) {
    if (!state_) {
      return;
    }
    std::lock_guard lock(state_->mutex);
    state_->waiters.observe(wake);
  }

  // True when no value can come any more: the sender is spent and no value waits.
  bool is_closed() const {
    if (!state_) {
      return true;
    }
    std::lock_guard lock(state_->mutex);
    return state_->sender_done && !state_->value.has_value();
  }

 private:
  template <class U>
  friend std::pair<OneshotSender<U>, OneshotReceiver<U>> oneshot();

  explicit OneshotReceiver(std::shared_ptr<detail::OneshotState<T>> state)
      : state_(std::move(state)) {}

  static Result take_locked(detail::OneshotState<T>& state) {
    if (state.value) {
      return {OneshotStatus::Value, std::exchange(state.value, std::nullopt)};
    }
    return {OneshotStatus::Closed, std::nullopt};
  }

  void drop() {
    if (!state_) {
      return;
    }
    std::optional<T> dropped;
    {
      std::lock_guard lock(state_->mutex);
      state_->receiver_gone = true;
      dropped.swap(state_->value);
    }
    state_.reset();
  }

  std::shared_ptr<detail::OneshotState<T>> state_;
};

template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot() {
  auto state = std::make_shared<detail::OneshotState<T>>();
  return {OneshotSender<T>(state), OneshotReceiver<T>(state)};
}

}  // namespace tavrinel::rt
