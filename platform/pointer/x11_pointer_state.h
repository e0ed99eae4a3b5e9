#pragma once

// The pointer state of an X server's default screen. X has no global double-click setting, so
// the interval is the Mac's default.

#include <memory>
#include <string_view>

#include "platform/pointer/pointer_state.h"
#include "src/result.h"

namespace tavrinel::platform {

// Connects to the X server named `display_name` (the DISPLAY variable when empty).
Result<std::unique_ptr<PointerState>> make_x11_pointer_state(std::string_view display_name);

}  // namespace tavrinel::platform
