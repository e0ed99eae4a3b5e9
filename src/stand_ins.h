#pragma once

// Stand-ins for the subsystems that are not built yet. Each says once on standard error that it
// is simulated and claims no work: Bluetooth LE is unavailable.

#include <memory>

#include "platform/shell/shell.h"
#include "src/services.h"

namespace tavrinel {

// Bluetooth LE until it is built: one line, status "unavailable", end.
std::shared_ptr<BleService> ble_stand_in();

}  // namespace tavrinel
