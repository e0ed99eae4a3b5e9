#pragma once

// Stand-ins for the subsystems that are not built yet. Each says once on standard error that it
// is simulated and claims no work: discovery fails, the popover is not available (fallback mode),
// notifications and login-item calls answer false, now playing never publishes, Bluetooth LE is
// unavailable, no update is ever checked, no application is listed or opened and the volume is
// not set. The real subsystems replace them one by one.

#include <memory>

#include "platform/shell/shell.h"
#include "src/apps.h"
#include "src/media.h"
#include "src/services.h"

namespace tavrinel {

struct StandIns {
  std::shared_ptr<DiscoveryService> discovery;
  std::shared_ptr<PopoverModule> popover;
  std::shared_ptr<NowPlayingService> now_playing;
  std::shared_ptr<BleService> ble;
  std::shared_ptr<UpdateService> updates;
  std::shared_ptr<AppCatalogue> apps;
  std::shared_ptr<VolumeControl> volume;
};

StandIns make_stand_ins();

// The web page's command router until it is built: every command is answered with an error.
platform::CommandHandler command_router_stand_in();

}  // namespace tavrinel
