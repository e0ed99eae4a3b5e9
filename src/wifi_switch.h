#pragma once

// The Wi-Fi switch as the user flips it (the web page's command and the popover): the pairing
// state's switch and the DNS-SD record that start-up registered, both found in the shell's
// managed state.

#include "platform/shell/shell.h"

namespace tavrinel {

void switch_wifi(const platform::Shell& app, bool enabled);

}  // namespace tavrinel
