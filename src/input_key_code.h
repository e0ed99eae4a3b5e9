#pragma once

#include <cstdint>

#include "platform/keyboard_layout/keyboard_layout.h"

namespace tavrinel {

// The virtual key code that types `c` on the current keyboard layout: every code 0 to 127 is
// translated without modifiers and with Shift, and a code matches when it types exactly the one
// ASCII character `c`; the last match wins. 0 when nothing matches or there is no layout.
std::uint16_t key_code_for_character(platform::KeyboardLayoutSource& layouts, char32_t c);

}  // namespace tavrinel
