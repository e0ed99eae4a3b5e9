#pragma once

// The event delegate of the window "main" once it is a panel: five handler slots, one per event
// the panel passes on (focus loss, pointer entered, exited, moved, cursor update). Start-up fills
// only the focus-loss slot, which hides the panel; the pointer slots stay empty, so the pointer
// events that reach the delegate have no effect.

#include <array>
#include <cstddef>
#include <functional>
#include <memory>

#include "platform/shell/shell.h"

namespace tavrinel {

class PopoverEvents {
 public:
  enum class Slot : std::size_t {
    WindowDidResignKey,
    MouseEntered,
    MouseExited,
    MouseMoved,
    CursorUpdate,
  };
  using Handler = std::function<void()>;

  void set(Slot slot, Handler handler);

  // Runs the slot's handler on the main thread. The handler is taken out while it runs, so a
  // nested event of the same slot finds it empty and does nothing; afterwards it goes back,
  // replacing a handler stored in the slot meanwhile. An empty slot does nothing.
  void dispatch(Slot slot);

 private:
  std::array<Handler, 5> slots_;
};

// The delegate start-up gives the panel "main": its focus loss hides the panel while the shell
// still has it.
std::shared_ptr<PopoverEvents> make_popover_events(const std::shared_ptr<platform::Shell>& app);

}  // namespace tavrinel
