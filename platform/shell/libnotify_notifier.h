#pragma once

#include <memory>
#include <string_view>

#include "platform/shell/shell.h"

namespace tavrinel::platform {

// Notifications through libnotify. `notify` talks to the notification server synchronously:
// call it on the main thread, never on a worker of the asynchronous run time. It fails with the
// server's error, or when no server answers.
std::unique_ptr<Notifier> make_libnotify_notifier(std::string_view app_name);

}  // namespace tavrinel::platform
