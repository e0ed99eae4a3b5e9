#pragma once

// Event posting on an X server through the XTest extension. Mac virtual key codes are mapped to
// X keysyms through the Mac's US layout, media keys to the XF86 audio keysyms, and text is typed
// character by character; a character with no key in the keyboard's active group is typed by
// mapping a spare keycode to its keysym (Unicode keysym 0x1000000 + code point) and pressing
// that. Scroll-wheel events become clicks of the wheel buttons, at most `kMaxWheelClicks` per
// axis and event.
//
// Shortcuts follow this desktop's conventions for the Mac's Command key: Command+key presses
// Control+key, Command+Tab Alt+Tab, Command+Space and Command alone press Super, and
// Control+Command+F presses F11.
//
// An X protocol error or a lost server never ends the process: the post reports false, and the
// next post reconnects once the server is back.

#include <memory>
#include <string_view>

#include "platform/events/event_poster.h"
#include "src/result.h"

namespace tavrinel::platform {

inline constexpr int kMaxWheelClicks = 50;

// Connects to the X server named `display_name` (the DISPLAY variable when empty). An error when
// the server cannot be reached or lacks the XTest extension.
Result<std::unique_ptr<EventPoster>> make_x11_event_poster(std::string_view display_name);

// Gives every keycode that a poster of this process borrowed for typing back to the server;
// posters borrow none after it. Spare keycodes are otherwise given back when a poster is
// dropped, which a process that ends through _Exit or _exit never does: call this first.
// Thread-safe.
void restore_borrowed_keycodes();

}  // namespace tavrinel::platform
