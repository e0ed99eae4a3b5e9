#pragma once

// The waiting machinery shared by every primitive of the run time (channels, watch, one-shot,
// wake-up, sleeps).
//
// A task never takes anything while it waits: it parks until what it waits for is ready, wakes
// on its own strand, and only then takes the item, in the same strand turn in which its result
// reaches whoever awaits it. Racing waits with `||`
// (boost::asio::experimental::awaitable_operators) therefore loses nothing: a loser leaves the
// message in its queue, the watch version unseen and the wake-up signal stored. Two rules keep
// that true:
//  - a woken wait whose task was cancelled meanwhile gives up without taking;
//  - while a cancelled wait of the same strand has not yet finished, no other wait of that strand
//    ends (with a value, a closed source or its time limit): it waits another turn. A race nested
//    in a race (`a || b || c` is `(a || b) || c`) thus settles completely before anything else
//    can win, and the winner's result is the one the caller gets.
// Races are safe among the waits of this run time and `sleep_for`/`sleep_until` (not raw Asio
// timers or socket operations, whose cancellation this machinery cannot see); a race must run on a
// strand (every task of `Runtime` does).

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "src/runtime/task.h"

namespace tavrinel::rt::detail {

enum class Wake { Ready, TimedOut };

using SteadyTime = std::chrono::steady_clock::time_point;

struct Waiter;

// Told of every wake-up of the primitives it observes, without parking a wait there: a task that
// serves several sources waits on one thing (a WakeUp) that all of them poke, instead of racing
// a wait per source. `on_wake` runs with the observed primitive's mutex held, so it must only
// record the fact (and must not touch that primitive).
class WakeObserver {
 public:
  virtual void on_wake() = 0;

 protected:
  ~WakeObserver() = default;
};

// The parked waits of one primitive, guarded by that primitive's mutex.
class WaitList {
 public:
  WaitList() = default;
  WaitList(const WaitList&) = delete;
  WaitList& operator=(const WaitList&) = delete;

  // Wakes every parked wait; each one then checks for itself whether it can take something.
  // Tells every observer too. Call with the owner's mutex held.
  void wake_all();
  bool empty() const { return waiters_.empty(); }

  // Tells `observer` of every later wake_all for as long as it lives. Observers that are gone
  // are forgotten here and in wake_all. Call with the owner's mutex held.
  void observe(std::weak_ptr<WakeObserver> observer);

 private:
  friend class WaitRegistry;
  friend void link_waiter(WaitList& list, const std::shared_ptr<Waiter>& waiter);
  friend bool unlink_waiter(Waiter& waiter);
  std::vector<std::shared_ptr<Waiter>> waiters_;
  std::vector<std::weak_ptr<WakeObserver>> observers_;
};

// Where a task parks: the primitive's shared state (kept alive while a task waits on it), its
// mutex and the list of its waits.
struct WaitPoint {
  std::shared_ptr<void> owner;
  std::mutex* mutex = nullptr;
  WaitList* list = nullptr;
};

// Parks the calling task until `ready()` holds (it is checked under the owner's mutex, at once
// and after every wake-up), or until `deadline` passes. Always suspends at least once. Returns
// only in a strand turn in which the task may take what it waited for (or report its time limit):
// never while a cancelled wait of the same strand is still finishing. Throws
// boost::system::system_error(operation_aborted) when the task is cancelled. The caller then takes
// under the owner's mutex, without suspending in between, and parks again if nothing is left.
// `point` and `ready` are the caller's named locals (see task.h on GCC 12 and temporaries).
Task<Wake> park(const WaitPoint& point, const std::function<bool()>& ready,
                std::optional<SteadyTime> deadline = std::nullopt);

// Opened by rt::hand_over around a step that does not suspend (see hand_over.h): the tasks that
// the step's wakes make ready are kept on this thread instead of being queued on the scheduler,
// and run_woken runs them once the step is over. Scopes nest; the outermost one runs what all of
// them kept. A scope left without run_woken (the step threw) queues them as usual.
class HandOverScope {
 public:
  HandOverScope();
  ~HandOverScope();
  HandOverScope(const HandOverScope&) = delete;
  HandOverScope& operator=(const HandOverScope&) = delete;

  void run_woken();

 private:
  bool open_ = true;
};

// A deadline `limit` from now that never overflows.
SteadyTime deadline_after(std::chrono::milliseconds limit);

// Panics when called on a worker thread of a run time: blocking there could stall every task.
void forbid_on_worker(const char* what);

// Marks the calling thread as a worker of a run time.
void mark_worker_thread();

// Whether the calling thread is a worker of a run time.
bool is_worker_thread();

}  // namespace tavrinel::rt::detail
