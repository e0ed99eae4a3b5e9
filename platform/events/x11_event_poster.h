#pragma once

// Event posting on an X server through the XTest extension. Mac virtual key codes are mapped to
// X keysyms through the Mac's US layout, media keys to the XF86 audio keysyms, and text is typed
// character by character; a character with no key on the current keymap is typed by mapping a
// spare keycode to its keysym (Unicode keysym 0x1000000 + code point) and pressing that; spare
// keycodes are restored when the poster is dropped. Scroll-wheel events become clicks of the
// wheel buttons, at most `kMaxWheelClicks` per axis and event.

#include <memory>
#include <string_view>

#include "platform/events/event_poster.h"
#include "src/result.h"

namespace tavrinel::platform {

inline constexpr int kMaxWheelClicks = 50;

// Connects to the X server named `display_name` (the DISPLAY variable when empty). An error when
// the server cannot be reached or lacks the XTest extension.
Result<std::unique_ptr<EventPoster>> make_x11_event_poster(std::string_view display_name);

}  // namespace tavrinel::platform
