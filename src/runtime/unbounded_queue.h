#pragma once

// A first-in, first-out queue without bound: any number of senders that never wait, one
// receiver (usually a plain thread, such as the input thread). The queue closes for the receiver
// when the last sender is gone (after what is queued has been received); sends fail once the
// receiver is gone. `receive()` may be raced with `||` without losing anything (see
// wait_list.h); the *_blocking calls must never run on a worker of the run time.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "src/runtime/task.h"
#include "src/runtime/wait_list.h"

namespace tavrinel::rt {

namespace detail {

template <class T>
struct UnboundedState {
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<T> queue;
  std::size_t senders = 1;
  bool receiver_gone = false;
  WaitList receivers;

  bool can_receive() const { return !queue.empty() || senders == 0; }
};

}  // namespace detail

template <class T>
class UnboundedReceiver;

template <class T>
class UnboundedSender {
 public:
  UnboundedSender(const UnboundedSender& other) : state_(other.state_) {
    if (state_) {
      std::lock_guard lock(state_->mutex);
      ++state_->senders;
    }
  }
  UnboundedSender(UnboundedSender&& other) noexcept = default;
  UnboundedSender& operator=(UnboundedSender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~UnboundedSender() {
    if (!state_) {
      return;
    }
    std::lock_guard lock(state_->mutex);
    if (--state_->senders == 0) {
      state_->receivers.wake_all();
      state_->changed.notify_all();
    }
  }

  // Queues the value without waiting; false (value dropped) when the receiver is gone.
  bool send(T value) {
    if (!state_) {
      return false;
    }
    bool was_empty = false;
    {
      std::lock_guard lock(state_->mutex);
      if (state_->receiver_gone) {
        return false;
      }
      // Only a queue that was empty can have its receiver asleep: one wake-up serves a batch.
      was_empty = state_->queue.empty();
      state_->queue.push_back(std::move(value));
      if (was_empty) {
        state_->receivers.wake_all();
      }
    }
    // Outside the lock, so that the woken thread does not at once block on it.
    if (was_empty) {
      state_->changed.notify_one();
    }
    return true;
  }

  // Queues every value of `values` in order, with at most one wake-up of the receiver, and
  // empties `values`; false (values dropped) when the receiver is gone.
  bool send_all(std::vector<T>& values) {
    if (values.empty()) {
      return true;
    }
    if (!state_) {
      values.clear();
      return false;
    }
    bool was_empty = false;
    {
      std::lock_guard lock(state_->mutex);
      if (state_->receiver_gone) {
        values.clear();
        return false;
      }
      was_empty = state_->queue.empty();
      for (T& value : values) {
        state_->queue.push_back(std::move(value));
      }
      if (was_empty) {
        state_->receivers.wake_all();
      }
    }
    values.clear();
    if (was_empty) {
      state_->changed.notify_one();
    }
    return true;
  }

  bool is_closed() const {
    if (!state_) {
      return true;
    }
    std::lock_guard lock(state_->mutex);
    return state_->receiver_gone;
  }

 private:
  template <class U>
  friend std::pair<UnboundedSender<U>, UnboundedReceiver<U>> unbounded_queue();

  explicit UnboundedSender(std::shared_ptr<detail::UnboundedState<T>> state)
      : state_(std::move(state)) {}

  std::shared_ptr<detail::UnboundedState<T>> state_;
};

template <class T>
class UnboundedReceiver {
 public:
  UnboundedReceiver(const UnboundedReceiver&) = delete;
  UnboundedReceiver& operator=(const UnboundedReceiver&) = delete;
  UnboundedReceiver(UnboundedReceiver&& other) noexcept = default;
  UnboundedReceiver& operator=(UnboundedReceiver&& other) noexcept {
    if (this != &other) {
      drop();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~UnboundedReceiver() { drop(); }

  // Blocks the calling thread for the next value; nullopt once every sender is gone and the
  // queue is empty.
  std::optional<T> receive_blocking() {
    detail::forbid_on_worker("UnboundedReceiver::receive_blocking");
    if (!state_) {
      return std::nullopt;
    }
    std::unique_lock lock(state_->mutex);
    state_->changed.wait(lock, [&] { return state_->can_receive(); });
    return pop_locked();
  }

  // Blocks the calling thread until something is queued, then takes everything queued at once,
  // oldest first. Empty once every sender is gone and nothing is left.
  std::deque<T> receive_all_blocking() {
    detail::forbid_on_worker("UnboundedReceiver::receive_all_blocking");
    std::deque<T> batch;
    if (!state_) {
      return batch;
    }
    std::unique_lock lock(state_->mutex);
    state_->changed.wait(lock, [&] { return state_->can_receive(); });
    batch.swap(state_->queue);
    return batch;
  }

  // As receive_blocking, but gives up after `limit`: nullopt then, or when the queue is closed
  // and empty (is_closed() tells the two apart).
  std::optional<T> receive_blocking_for(std::chrono::milliseconds limit) {
    detail::forbid_on_worker("UnboundedReceiver::receive_blocking_for");
    if (!state_) {
      return std::nullopt;
    }
    const auto deadline = detail::deadline_after(limit);
    std::unique_lock lock(state_->mutex);
    state_->changed.wait_until(lock, deadline, [&] { return state_->can_receive(); });
    return pop_locked();
  }

  Task<std::optional<T>> receive() {
    auto state = state_;
    if (!state) {
      co_return std::nullopt;
    }
    const detail::WaitPoint point{state, &state->mutex, &state->receivers};
    const std::function<bool()> ready = [s = state.get()] { return s->can_receive(); };
    for (;;) {
      co_await detail::park(point, ready);
      std::lock_guard lock(state->mutex);
      if (!state->queue.empty() || state->senders == 0) {
        co_return pop_from(*state);
      }
    }
  }

  std::optional<T> try_receive() {
    if (!state_) {
      return std::nullopt;
    }
    std::lock_guard lock(state_->mutex);
    return pop_locked();
  }

  // True when every sender is gone and nothing is left to receive.
  bool is_closed() const {
    if (!state_) {
      return true;
    }
    std::lock_guard lock(state_->mutex);
    return state_->senders == 0 && state_->queue.empty();
  }

 private:
  template <class U>
  friend std::pair<UnboundedSender<U>, UnboundedReceiver<U>> unbounded_queue();

  explicit UnboundedReceiver(std::shared_ptr<detail::UnboundedState<T>> state)
      : state_(std::move(state)) {}

  static std::optional<T> pop_from(detail::UnboundedState<T>& state) {
    if (state.queue.empty()) {
      return std::nullopt;
    }
    std::optional<T> value(std::move(state.queue.front()));
    state.queue.pop_front();
    return value;
  }

  std::optional<T> pop_locked() { return pop_from(*state_); }

  void drop() {
    if (!state_) {
      return;
    }
    std::deque<T> dropped;
    {
      std::lock_guard lock(state_->mutex);
      state_->receiver_gone = true;
      dropped.swap(state_->queue);
    }
    state_.reset();
  }

  std::shared_ptr<detail::UnboundedState<T>> state_;
};

template <class T>
std::pair<UnboundedSender<T>, UnboundedReceiver<T>> unbounded_queue() {
  auto state = std::make_shared<detail::UnboundedState<T>>();
  return {UnboundedSender<T>(state), UnboundedReceiver<T>(state)};
}

}  // namespace tavrinel::rt
