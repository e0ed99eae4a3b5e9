#pragma once

#include <memory>
#include <string_view>

#include "platform/shell/shell.h"

namespace tavrinel::platform {

// The shell's notifications, sent to the notification server over the session bus as libnotify
// sends them. `notify` waits only for the bus daemon (2 s at most), never for the server, whose
// reply is not awaited: a server that hangs holds no thread. It fails when the session bus cannot
// be reached or no server holds the name. `withdraw` closes a tagged notification once the
// server's reply has numbered it. Call both on the main thread, whose loop takes the replies.
std::unique_ptr<Notifier> make_bus_notifier(std::string_view app_name);

}  // namespace tavrinel::platform
