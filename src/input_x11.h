#pragma once

// The input thread's platform on an X server: events posted through XTest, the pointer read
// from the server, the Mac's US layout for character keys, and the given main thread.

#include <memory>
#include <string_view>

#include "platform/main_thread/main_thread.h"
#include "src/input.h"
#include "src/result.h"

namespace tavrinel {

// `display_name` empty means the DISPLAY variable. An error when the server cannot be reached.
Result<InputPlatform> make_x11_input_platform(std::string_view display_name,
                                              std::shared_ptr<platform::MainThread> main_thread);

}  // namespace tavrinel
