// The panel's event delegate: a handler runs once per event, a nested event of the same slot
// does nothing, the handler that ran stays in its slot, and focus loss hides the panel "main".

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/shell/fake_shell.h"
#include "src/panel.h"

namespace tavrinel {
namespace {

using Slot = PopoverEvents::Slot;

TEST(PopoverEvents, AHandlerIsOutOfItsSlotWhileItRunsAndStaysAfterwards) {
  PopoverEvents events;
  events.dispatch(Slot::MouseMoved);  // empty: nothing
  std::vector<std::string> calls;
  events.set(Slot::MouseEntered, [&] {
    calls.push_back("entered");
    events.dispatch(Slot::MouseEntered);  // nested: the slot is empty now
    events.dispatch(Slot::MouseExited);   // another slot runs
    events.set(Slot::MouseEntered, [&] { calls.push_back("newer"); });
  });
  events.set(Slot::MouseExited, [&] { calls.push_back("exited"); });
  events.dispatch(Slot::MouseEntered);
  events.dispatch(Slot::MouseEntered);
  // The newer handler stored during the call was dropped; the one that ran is back.
  EXPECT_THAT(calls, ::testing::ElementsAre("entered", "exited", "entered", "exited"));
}

TEST(PopoverEvents, FocusLossHidesThePanelMainWhileTheShellLives) {
  auto shell = std::make_shared<platform::FakeShell>();
  auto& main = shell->add_window("main");
  auto events = make_popover_events(shell);
  ASSERT_TRUE(shell->make_panel(main, [events] { events->dispatch(Slot::WindowDidResignKey); }));
  main.visible = true;
  shell->panel_resign_key();
  EXPECT_FALSE(main.visible);
  for (Slot slot : {Slot::MouseEntered, Slot::MouseExited, Slot::MouseMoved, Slot::CursorUpdate}) {
    main.visible = true;
    events->dispatch(slot);
    EXPECT_TRUE(main.visible);
  }
  shell.reset();
  events->dispatch(Slot::WindowDidResignKey);  // the shell is gone: nothing to hide
}

}  // namespace
}  // namespace tavrinel
