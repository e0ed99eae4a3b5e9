/*
 * Builds the input platform for an X server, opening the event poster and the pointer state on the
 * same display and returning the first error met.
 */
#include "src/input_x11.h"

#include "platform/events/x11_event_poster.h"
#include "platform/keyboard_layout/keyboard_layout.h"
#include "platform/pointer/x11_pointer_state.h"

namespace tavrinel {

Result<InputPlatform> make_x11_input_platform(std::string_view display_name,
                                              std::shared_ptr<platform::MainThread> main_thread) {
  Result<std::unique_ptr<platform::EventPoster>> events =
      platform::make_x11_event_poster(display_name);
  if (!events) {
    return events.error();
  }
  Result<std::unique_ptr<platform::PointerState>> pointer =
      platform::make_x11_pointer_state(display_name);
  if (!pointer) {
    return pointer.error();
  }
  // Only the four shared parts are set here; the pauses, clock, report and hand-off limit keep
  // their defaults.
  InputPlatform platform;
  platform.events = std::move(events).value();
  platform.pointer = std::move(pointer).value();
  platform.layouts = std::make_shared<platform::UsKeyboardLayoutSource>();
  platform.main_thread = std::move(main_thread);
  return platform;
}

}  // namespace tavrinel
