#pragma once

// The subsystems that start-up calls and that are built elsewhere: DNS-SD, the native popover
// module, now playing, Bluetooth LE and the update check. Start-up sees each through one small
// interface; src/stand_ins.h has the implementations used until the real ones are plugged in.

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "src/media.h"
#include "src/result.h"
#include "src/runtime/channel.h"
#include "src/runtime/task.h"

namespace tavrinel {

struct SessionContext;

namespace platform {
class Shell;
class ShellBuilder;
}  // namespace platform

// The DNS-SD responder with the helper's record; the handle keeps both alive (managed state
// `Discovery`).
struct Discovery {
  std::shared_ptr<void> responder;
};

class DiscoveryService {
 public:
  virtual ~DiscoveryService() = default;
  // Starts the responder and registers the record with this instance name, announcing
  // `address`; an error when the responder cannot start or the record is refused.
  virtual Result<Discovery> start_discovery(std::string_view name, std::string_view address) = 0;
};

// The native popover module's C interface, as one object.
class PopoverModule {
 public:
  virtual ~PopoverModule() = default;
  using EventCallback = void (*)(const char* event_json);
  // True: popover mode. False: the popover is not available (fallback mode).
  virtual bool init(EventCallback on_event, std::span<const std::uint8_t> icon_png) = 0;
  virtual void update(const char* snapshot_json) = 0;
  virtual void show() = 0;
  virtual bool notify(const char* title, const char* body) = 0;
  virtual bool login_item_enabled() = 0;
  virtual bool login_item_set(bool on) = 0;
};

class NowPlayingService {
 public:
  virtual ~NowPlayingService() = default;
  virtual rt::Task<void> poll_now_playing(NowPlayingSender sender,
                                          std::shared_ptr<MediaRefresh> refresh) = 0;
};

class BleService {
 public:
  virtual ~BleService() = default;
  virtual rt::Task<void> run_ble_service(std::shared_ptr<const SessionContext> ctx,
                                         rt::Receiver<bool> control) = 0;
};

class UpdateService {
 public:
  virtual ~UpdateService() = default;
  // Registers the managed state `Updates`, in its initial state, on the shell builder.
  virtual void manage_initial_state(platform::ShellBuilder& builder) = 0;
  virtual rt::Task<void> update_check_loop(std::shared_ptr<platform::Shell> app) = 0;
};

}  // namespace tavrinel
