/*
 * Keeps one handler per event slot, runs it on dispatch, and builds the delegate that hides the
 * main panel on focus loss.
 */
#include "src/panel.h"

#include <utility>

#include "src/shell_config.h"

namespace tavrinel {

void PopoverEvents::set(Slot slot, Handler handler) {
  slots_[static_cast<std::size_t>(slot)] = std::move(handler);
}

void PopoverEvents::dispatch(Slot slot) {
  Handler& stored = slots_[static_cast<std::size_t>(slot)];
  // A moved-from std::function may still hold a target, so the exchange with nullptr is what makes
  // the slot reliably empty for nested events.
  Handler handler = std::exchange(stored, nullptr);
  if (!handler) {
    return;
  }
  handler();
  stored = std::move(handler);
}

std::shared_ptr<PopoverEvents> make_popover_events(const std::shared_ptr<platform::Shell>& app) {
  auto events = std::make_shared<PopoverEvents>();
  std::weak_ptr<platform::Shell> weak = app;
  events->set(PopoverEvents::Slot::WindowDidResignKey, [weak] {
    if (auto shell = weak.lock()) {
      if (auto* panel = shell->panels().panel(kMainWindow)) {
        static_cast<void>(panel->hide());
      }
    }
  });
  return events;
}

}  // namespace tavrinel
