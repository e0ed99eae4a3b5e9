#pragma once

// Hands the tasks that a step wakes over to the calling thread.
//
// A wait that is woken normally goes to the back of the scheduler's queue: the waking task first
// finishes its own step, and whichever worker comes round next resumes the woken one, which for a
// request and its reply means a trip through the scheduler (and often a second worker woken) at
// every hop. hand_over(step) runs `step`, then resumes at once, on this thread, every task that
// the step woke and whose strand no other thread is running, each up to its next wait; the
// others are queued as usual. The caller must be at a point where the tasks of its own strand
// may run, as if it had suspended there, and must hold no lock that a woken task could want.
// `step` must not suspend.

#include <utility>

#include "src/runtime/wait_list.h"

namespace tavrinel::rt {

template <class Step>
auto hand_over(Step&& step) {
  detail::HandOverScope scope;
  auto result = std::forward<Step>(step)();
  scope.run_woken();
  return result;
}

}  // namespace tavrinel::rt
