#include "src/runtime/wait_list.h"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/strand.hpp>
#include <boost/container/small_vector.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <utility>

#include "src/runtime/panic.h"

namespace tavrinel::rt::detail {

namespace asio = boost::asio;
using boost::system::error_code;

class WaitRegistry;

// One parked wait. `linked` and the list membership are guarded by the owner's mutex; whoever
// unlinks the waiter is the one that completes it. The timer is only touched on the waiting
// task's strand. A waiter is in its context's registry only while it is linked, and the list
// that links it holds it, so the registry never sees a waiter that is gone.
struct Waiter : std::enable_shared_from_this<Waiter> {
  ~Waiter();

  asio::any_completion_handler<void(error_code, Wake)> handler;
  asio::any_io_executor executor;
  asio::any_io_executor work;
  std::shared_ptr<void> owner;
  std::mutex* mutex = nullptr;
  WaitList* list = nullptr;
  WaitRegistry* registry = nullptr;
  std::optional<asio::steady_timer> timer;
  bool linked = false;
  // Set on the strand when the task was cancelled after its completion was already queued.
  bool ledgered = false;
  // The registry's list of parked waits, guarded by the registry's mutex.
  Waiter* registered_before = nullptr;
  Waiter* registered_after = nullptr;
};

namespace {

// Counts, per executor, the cancelled waits whose completion is still queued. Waits of that
// executor hold back until they have run (see the header).
class AbortLedger {
 public:
  void add(const asio::any_io_executor& executor) {
    std::lock_guard lock(mutex_);
    ++total_;
    for (auto& [key, count] : entries_) {
      if (key == executor) {
        ++count;
        return;
      }
    }
    entries_.emplace_back(executor, 1);
  }

  void remove(const asio::any_io_executor& executor) {
    std::lock_guard lock(mutex_);
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (it->first == executor) {
        --total_;
        if (--it->second == 0) {
          entries_.erase(it);
        }
        return;
      }
    }
  }

  bool pending(const asio::any_io_executor& executor) const {
    if (total_.load(std::memory_order_acquire) == 0) {
      return false;
    }
    std::lock_guard lock(mutex_);
    return std::any_of(entries_.begin(), entries_.end(),
                       [&](const auto& entry) { return entry.first == executor; });
  }

 private:
  mutable std::mutex mutex_;
  std::atomic<std::size_t> total_{0};
  std::vector<std::pair<asio::any_io_executor, std::size_t>> entries_;
};

AbortLedger& ledger() {
  static AbortLedger instance;
  return instance;
}

thread_local bool on_worker_thread = false;

}  // namespace

// A completion that never ran (its context shut down first) leaves no mark in the ledger.
Waiter::~Waiter() {
  if (ledgered) {
    ledger().remove(executor);
  }
}

// Knows every parked wait of one execution context, so that the context's shutdown can destroy
// the parked tasks while the context still exists (a primitive may outlive the run time).
class WaitRegistry : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;

  explicit WaitRegistry(asio::execution_context& context)
      : asio::execution_context::service(context) {}

  // Every thread remembers the last registry it looked up, which is valid for as long as no
  // registry has gone since: another context may take the address of one that is gone.
  ~WaitRegistry() override { registries_gone.fetch_add(1, std::memory_order_release); }

  // The registry of the executor's context. The timer services come up first: services shut
  // down newest first, so the registry destroys its waiters' timers while those still run.
  static WaitRegistry& of(const asio::any_io_executor& executor) {
    struct LastLookUp {
      asio::execution_context* context = nullptr;
      WaitRegistry* registry = nullptr;
      std::uint64_t gone = 0;
    };
    thread_local LastLookUp last;
    auto& context = asio::query(executor, asio::execution::context);
    const std::uint64_t gone = registries_gone.load(std::memory_order_acquire);
    if (last.context == &context && last.gone == gone) {
      return *last.registry;
    }
    if (!asio::has_service<WaitRegistry>(context)) {
      asio::steady_timer warm_up(executor);
    }
    auto& registry = asio::use_service<WaitRegistry>(context);
    last = {&context, &registry, gone};
    return registry;
  }

  void add(Waiter& waiter) {
    std::lock_guard lock(mutex_);
    waiter.registered_after = first_;
    if (first_ != nullptr) {
      first_->registered_before = &waiter;
    }
    first_ = &waiter;
  }

  void remove(Waiter& waiter) {
    std::lock_guard lock(mutex_);
    if (waiter.registered_before != nullptr) {
      waiter.registered_before->registered_after = waiter.registered_after;
    } else if (first_ == &waiter) {
      first_ = waiter.registered_after;
    } else {
      return;  // the shutdown already took it
    }
    if (waiter.registered_after != nullptr) {
      waiter.registered_after->registered_before = waiter.registered_before;
    }
    waiter.registered_before = nullptr;
    waiter.registered_after = nullptr;
  }

 private:
  void shutdown() override {
    std::vector<std::shared_ptr<Waiter>> parked;
    {
      std::lock_guard lock(mutex_);
      for (Waiter* waiter = first_; waiter != nullptr;) {
        Waiter* const next = waiter->registered_after;
        waiter->registered_before = nullptr;
        waiter->registered_after = nullptr;
        parked.push_back(waiter->shared_from_this());
        waiter = next;
      }
      first_ = nullptr;
    }
    for (auto& waiter : parked) {
      asio::any_completion_handler<void(error_code, Wake)> handler;
      {
        std::lock_guard lock(*waiter->mutex);
        if (!waiter->linked) {
          continue;
        }
        auto& list = waiter->list->waiters_;
        list.erase(std::remove(list.begin(), list.end(), waiter), list.end());
        waiter->linked = false;
        handler.swap(waiter->handler);
      }
      waiter->timer.reset();
      waiter->work = {};
    }
  }

  static inline std::atomic<std::uint64_t> registries_gone{0};

  std::mutex mutex_;
  Waiter* first_ = nullptr;
};

void link_waiter(WaitList& list, const std::shared_ptr<Waiter>& waiter) {
  list.waiters_.push_back(waiter);
  waiter->linked = true;
  waiter->registry->add(*waiter);
}

// Takes the waiter off its list; false when someone else already did. Owner's mutex held.
bool unlink_waiter(Waiter& waiter) {
  if (!waiter.linked) {
    return false;
  }
  waiter.registry->remove(waiter);
  waiter.linked = false;
  auto& list = waiter.list->waiters_;
  list.erase(
      std::remove_if(list.begin(), list.end(), [&](const auto& w) { return w.get() == &waiter; }),
      list.end());
  return true;
}

namespace {

// Runs on the waiting task's strand.
void finish(Waiter& waiter, error_code error, Wake wake) {
  if (waiter.timer) {
    waiter.timer->cancel();
  }
  if (std::exchange(waiter.ledgered, false)) {
    ledger().remove(waiter.executor);
  }
  auto handler = std::move(waiter.handler);
  auto work = std::move(waiter.work);
  if (handler) {
    std::move(handler)(error, wake);
  }
}

// Deferred rather than posted: the woken task is a continuation of what woke it, so a worker
// that wakes a task of another strand of its own io_context runs it at its next turn without
// any other thread woken for it.
void queue_woken(const std::shared_ptr<Waiter>& waiter, Wake wake) {
  asio::defer(waiter->executor, [waiter, wake] { finish(*waiter, {}, wake); });
}

struct Woken {
  std::shared_ptr<Waiter> waiter;
  Wake wake;
};

// Room for the wakes of one step without an allocation: a step mostly wakes one task.
using WokenList = boost::container::small_vector<Woken, 4>;

// The hand-over scopes open on this thread, and the wakes they keep (see HandOverScope).
thread_local int hand_over_depth = 0;
thread_local WokenList handed_over;
// How many handed-over tasks this thread is resuming right now (they nest).
thread_local int resuming_handed_over = 0;

// Counts a handed-over task in while it is resumed, on every way out.
class ResumingHandedOver {
 public:
  ResumingHandedOver() { ++resuming_handed_over; }
  ~ResumingHandedOver() { --resuming_handed_over; }
  ResumingHandedOver(const ResumingHandedOver&) = delete;
  ResumingHandedOver& operator=(const ResumingHandedOver&) = delete;
};

void deliver(const std::shared_ptr<Waiter>& waiter, Wake wake) {
  if (hand_over_depth > 0) {
    handed_over.push_back({waiter, wake});
    return;
  }
  queue_woken(waiter, wake);
}

// Dispatched on the task's strand: run here and now when this thread may run it (the strand is
// idle, or already this thread's, and this thread runs the strand's io_context), queued on the
// strand otherwise. Tasks of any other executor are queued as usual.
void run_or_queue(const Woken& woken) {
  using IoStrand = asio::strand<asio::io_context::executor_type>;
  if (const auto* strand = woken.waiter->executor.target<IoStrand>(); strand != nullptr) {
    asio::dispatch(*strand,
                   [waiter = woken.waiter, wake = woken.wake] { finish(*waiter, {}, wake); });
    return;
  }
  queue_woken(woken.waiter, woken.wake);
}

// Held by the task's cancellation slot, which the waiting task owns: a weak reference, so that
// the waiter and its task do not keep each other alive.
struct CancelWait {
  std::weak_ptr<Waiter> waiter;

  void operator()(asio::cancellation_type_t type) {
    if (type == asio::cancellation_type::none) {
      return;
    }
    // The slot that holds this handler may be cleared by what follows; work on a strong copy.
    std::shared_ptr<Waiter> parked = waiter.lock();
    if (!parked) {
      return;
    }
    bool was_parked = false;
    {
      std::lock_guard lock(*parked->mutex);
      was_parked = unlink_waiter(*parked);
    }
    // Either way the task's completion is queued now and the race it belongs to is not settled
    // until it has run: hold back the other waits of this strand until then.
    if (!parked->ledgered && parked->handler) {
      parked->ledgered = true;
      ledger().add(parked->executor);
    }
    if (!was_parked) {
      return;
    }
    if (parked->timer) {
      parked->timer->cancel();
    }
    asio::post(parked->executor,
               [parked] { finish(*parked, asio::error::operation_aborted, Wake::Ready); });
  }
};

}  // namespace

void WaitList::wake_all() {
  for (auto& waiter : waiters_) {
    waiter->linked = false;
    waiter->registry->remove(*waiter);
    deliver(waiter, Wake::Ready);
  }
  waiters_.clear();
  std::erase_if(observers_, [](const std::weak_ptr<WakeObserver>& entry) {
    const std::shared_ptr<WakeObserver> observer = entry.lock();
    if (!observer) {
      return true;
    }
    observer->on_wake();
    return false;
  });
}

void WaitList::observe(std::weak_ptr<WakeObserver> observer) {
  std::erase_if(observers_,
                [](const std::weak_ptr<WakeObserver>& entry) { return entry.expired(); });
  observers_.push_back(std::move(observer));
}

namespace {

template <class Handler>
void start_park(Handler handler, const WaitPoint& point, const std::function<bool()>& ready,
                std::optional<SteadyTime> deadline) {
  auto slot = asio::get_associated_cancellation_slot(handler);
  auto waiter = std::make_shared<Waiter>();
  waiter->executor = asio::get_associated_executor(handler);
  waiter->work = asio::prefer(waiter->executor, asio::execution::outstanding_work.tracked);
  // Move assignment of any_completion_handler recurses without end in this Boost; swap instead.
  asio::any_completion_handler<void(error_code, Wake)> erased(std::move(handler));
  waiter->handler.swap(erased);
  waiter->owner = point.owner;
  waiter->mutex = point.mutex;
  waiter->list = point.list;
  waiter->registry = &WaitRegistry::of(waiter->executor);

  if (slot.is_connected()) {
    slot.template emplace<CancelWait>(CancelWait{waiter});
  }
  std::lock_guard lock(*point.mutex);
  if (ready()) {
    deliver(waiter, Wake::Ready);
    return;
  }
  if (deadline && *deadline <= std::chrono::steady_clock::now()) {
    deliver(waiter, Wake::TimedOut);
    return;
  }
  if (deadline) {
    waiter->timer.emplace(waiter->executor, *deadline);
    waiter->timer->async_wait([waiter](error_code error) {
      if (error) {
        return;
      }
      {
        std::lock_guard lock(*waiter->mutex);
        if (!unlink_waiter(*waiter)) {
          return;
        }
      }
      finish(*waiter, {}, Wake::TimedOut);
    });
  }
  link_waiter(*point.list, waiter);
}

}  // namespace

Task<Wake> park(const WaitPoint& point, const std::function<bool()>& ready,
                std::optional<SteadyTime> deadline) {
  for (;;) {
    const Wake wake =
        co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(error_code, Wake)>(
            [&](auto handler) { start_park(std::move(handler), point, ready, deadline); },
            asio::use_awaitable);
    // The task may have been cancelled after its completion was queued: then it must not take
    // anything nor end the race it is in.
    auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) {
      throw boost::system::system_error(asio::error::operation_aborted);
    }
    auto executor = co_await asio::this_coro::executor;
    if (!ledger().pending(executor)) {
      co_return wake;
    }
  }
}

HandOverScope::HandOverScope() {
  ++hand_over_depth;
}

// Left open only when the step threw: what it woke is queued as usual.
HandOverScope::~HandOverScope() {
  if (!open_) {
    return;
  }
  if (--hand_over_depth == 0) {
    for (const Woken& woken : std::exchange(handed_over, {})) {
      queue_woken(woken.waiter, woken.wake);
    }
  }
}

void HandOverScope::run_woken() {
  open_ = false;
  if (--hand_over_depth > 0) {
    return;
  }
  // Taken first: the tasks run here may open scopes of their own.
  WokenList woken;
  woken.swap(handed_over);
  std::size_t next = 0;
  try {
    for (; next < woken.size(); ++next) {
      const ResumingHandedOver resuming;
      run_or_queue(woken[next]);
    }
  } catch (...) {
    for (++next; next < woken.size(); ++next) {
      queue_woken(woken[next].waiter, woken[next].wake);
    }
    throw;
  }
}

SteadyTime deadline_after(std::chrono::milliseconds limit) {
  const auto now = std::chrono::steady_clock::now();
  if (limit <= std::chrono::milliseconds::zero()) {
    return now;
  }
  if (limit >= std::chrono::duration_cast<std::chrono::milliseconds>(SteadyTime::max() - now)) {
    return SteadyTime::max();
  }
  return now + limit;
}

void forbid_on_worker(const char* what) {
  if (on_worker_thread) {
    panic(std::string(what) + " called on a worker thread of the run time");
  }
}

void mark_worker_thread() {
  on_worker_thread = true;
}

bool is_worker_thread() {
  return on_worker_thread;
}

}  // namespace tavrinel::rt::detail

namespace tavrinel::rt {

bool handed_over() {
  return detail::resuming_handed_over > 0;
}

}  // namespace tavrinel::rt
