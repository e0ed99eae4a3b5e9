#pragma once

// Hands the tasks that a step wakes over to the calling thread.
//
// A wait that is woken normally goes to the back of its worker's queue: the waking task first
// finishes its own step, and the woken one is resumed at that worker's next turn, which for a
// request and its reply means a trip through the scheduler at every hop. hand_over(step) runs
// `step`, then resumes at once, on this thread, every task that the step woke and whose strand
// is on this worker and idle, each up to its next wait; the others are queued as usual. The caller
// must be at a point where the tasks of its own strand may run, as if it had suspended there, and
// must hold no lock that a woken task could want. `step` must not suspend.

#include <utility>

#include "src/runtime/wait_list.h"

namespace tavrinel::rt {

// True while the calling task runs because a hand-over resumed it: the task that woke it waits,
// on this thread, for it to reach its next wait, and no other work of this thread runs before.
bool handed_over();

template <class Step>
auto hand_over(Step&& step) {
  detail::HandOverScope scope;
  auto result = std::forward<Step>(step)();
  scope.run_woken();
  return result;
}

}  // namespace tavrinel::rt
