#pragma once

// Bounded first-in, first-out queues between tasks, and between tasks and plain threads.
//
// The sending end can be copied, the receiving end cannot. The queue closes for the receiver
// when the last Sender is gone (it still drains what is queued), and for the senders when the
// Receiver is gone or calls close() (what was queued is dropped with the Receiver).
// Every wait here may be raced with `||` without losing anything (see wait_list.h).
// The *_blocking ends are for threads outside the run time (the input thread, the Bluetooth LE
// manager thread); they must never be called on a worker of the run time, where they panic.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "src/runtime/panic.h"
#include "src/runtime/task.h"
#include "src/runtime/wait_list.h"
#include "src/runtime/wake_up.h"

namespace tavrinel::rt {

namespace detail {

template <class T>
struct ChannelState {
  explicit ChannelState(std::size_t capacity) : capacity(capacity) {}

  std::mutex mutex;
  std::condition_variable changed;
  std::deque<T> queue;
  const std::size_t capacity;
  std::size_t senders = 1;
  bool receiver_gone = false;
  WaitList receivers;
  WaitList waiting_senders;

  bool closed_for_receiver() const { return senders == 0 || receiver_gone; }
  bool can_receive() const { return !queue.empty() || closed_for_receiver(); }
  bool can_send() const { return receiver_gone || queue.size() < capacity; }

  // Owner's mutex held.
  void pushed() {
    receivers.wake_all();
    changed.notify_all();
  }
  void popped() {
    waiting_senders.wake_all();
    changed.notify_all();
  }
};

}  // namespace detail

template <class T>
class Receiver;

template <class T>
class Sender {
 public:
  Sender(const Sender& other) : state_(other.state_) {
    if (state_) {
      std::lock_guard lock(state_->mutex);
      ++state_->senders;
    }
  }
  Sender(Sender&& other) noexcept = default;
  Sender& operator=(Sender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~Sender() { release(); }

  // Waits for room, then queues the value; false (value dropped) when the receiver is gone.
  Task<bool> send(T value) {
    auto state = state_;
    if (!state) {
      co_return false;
    }
    const detail::WaitPoint point{state, &state->mutex, &state->waiting_senders};
    const std::function<bool()> ready = [s = state.get()] { return s->can_send(); };
    for (;;) {
      co_await detail::park(point, ready);
      std::lock_guard lock(state->mutex);
      if (state->receiver_gone) {
        co_return false;
      }
      if (state->queue.size() < state->capacity) {
        state->queue.push_back(std::move(value));
        state->pushed();
        co_return true;
      }
    }
  }

  // Queues the value at once; false when the queue is full or the receiver is gone.
  bool try_send(T value) { return try_push(value); }

  // As try_send, but `value` is moved from only when it was queued, so that a caller whose queue
  // is full can still wait with send(). False when the queue is full or the receiver is gone
  // (is_closed() tells the two apart).
  bool try_push(T& value) {
    if (!state_) {
      return false;
    }
    std::lock_guard lock(state_->mutex);
    if (state_->receiver_gone || state_->queue.size() >= state_->capacity) {
      return false;
    }
    state_->queue.push_back(std::move(value));
    state_->pushed();
    return true;
  }

  // Blocks the calling thread until there is room; false when the receiver is gone.
  bool send_blocking(T value) {
    detail::forbid_on_worker("Sender::send_blocking");
    if (!state_) {
      return false;
    }
    std::unique_lock lock(state_->mutex);
    state_->changed.wait(lock, [&] { return state_->can_send(); });
    if (state_->receiver_gone) {
      return false;
    }
    state_->queue.push_back(std::move(value));
    state_->pushed();
    return true;
  }

  // True once the receiver is gone (or closed the queue): every send fails from then on.
  bool is_closed() const {
    if (!state_) {
      return true;
    }
    std::lock_guard lock(state_->mutex);
    return state_->receiver_gone;
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> channel(std::size_t capacity);

  explicit Sender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}

  void release() {
    if (!state_) {
      return;
    }
    std::lock_guard lock(state_->mutex);
    if (--state_->senders == 0) {
      state_->receivers.wake_all();
      state_->changed.notify_all();
    }
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
class Receiver {
 public:
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  Receiver(Receiver&& other) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      drop();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~Receiver() { drop(); }

  // The next value in order; nullopt when every sender is gone (or close() was called) and
  // nothing is left in the queue.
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
      if (!state->queue.empty()) {
        std::optional<T> value(std::move(state->queue.front()));
        state->queue.pop_front();
        state->popped();
        co_return value;
      }
      if (state->closed_for_receiver()) {
        co_return std::nullopt;
      }
    }
  }

  // Blocks the calling thread until a value arrives or the queue is closed and empty.
  std::optional<T> receive_blocking() {
    detail::forbid_on_worker("Receiver::receive_blocking");
    if (!state_) {
      return std::nullopt;
    }
    std::unique_lock lock(state_->mutex);
    state_->changed.wait(lock, [&] { return state_->can_receive(); });
    return pop_locked();
  }

  std::optional<T> try_receive() {
    if (!state_) {
      return std::nullopt;
    }
    std::lock_guard lock(state_->mutex);
    return pop_locked();
  }

  // True when nothing is queued and nothing more can come (every sender is gone, or close()).
  bool is_closed() const {
    if (!state_) {
      return true;
    }
    std::lock_guard lock(state_->mutex);
    return state_->queue.empty() && state_->closed_for_receiver();
  }

  // True once no sender is left (or close() was called): nothing more can come, though what is
  // queued can still be taken.
  bool senders_gone() const {
    if (!state_) {
      return true;
    }
    std::lock_guard lock(state_->mutex);
    return state_->closed_for_receiver();
  }

  // Notifies `wake` whenever a value is queued and when the queue closes, for as long as `wake`
  // lives (see wake_up.h).
  void notify_on(const std::shared_ptr<WakeUp>& wake) {
    if (!state_) {
      return;
    }
    std::lock_guard lock(state_->mutex);
    state_->receivers.observe(wake);
  }

  // Refuses further sends at once; what is already queued can still be received.
  void close() {
    if (!state_) {
      return;
    }
    std::lock_guard lock(state_->mutex);
    close_locked();
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> channel(std::size_t capacity);

  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}

  std::optional<T> pop_locked() {
    if (state_->queue.empty()) {
      return std::nullopt;
    }
    std::optional<T> value(std::move(state_->queue.front()));
    state_->queue.pop_front();
    state_->popped();
    return value;
  }

  void close_locked() {
    if (!state_->receiver_gone) {
      state_->receiver_gone = true;
      state_->waiting_senders.wake_all();
      state_->receivers.wake_all();
      state_->changed.notify_all();
    }
  }

  void drop() {
    if (!state_) {
      return;
    }
    std::deque<T> dropped;
    {
      std::lock_guard lock(state_->mutex);
      close_locked();
      dropped.swap(state_->queue);
    }
    state_.reset();
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
};

// A queue of at most `capacity` values (at least 1).
template <class T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity) {
  if (capacity == 0) {
    panic("a channel needs room for at least one value");
  }
  auto state = std::make_shared<detail::ChannelState<T>>(capacity);
  return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace tavrinel::rt
