#pragma once

// The layers an update installs through in this process: the HTTPS client, the unpacker, the
// install folder that holds the program and the restart by exec.

#include <functional>

#include "src/updates.h"

namespace tavrinel {

// Reads the program's path and arguments now, before any update can replace them. The install
// folder is the program's own folder, and only when it carries the release package's marker for
// this machine's platform key; elsewhere every installation is refused before anything is
// downloaded. The backup an earlier update kept beside it stays until the installer's
// `remove_leftovers`, once this program has reached its listener. `before_restart` runs right
// before the exec of the new program.
UpdaterServices updater_services_for_this_process(const UpdaterSettings& settings,
                                                  std::function<void()> before_restart);

}  // namespace tavrinel
