#pragma once

// The subsystems that start-up calls through one small interface each, so that start-up tests
// can fake them: the native popover module, now playing, Bluetooth LE and the update check. The
// program plugs in the real ones (src/main.cpp).

#include <functional>
#include <memory>
#include <span>
#include <string>

#include "src/media.h"
#include "src/runtime/channel.h"
#include "src/runtime/task.h"

namespace tavrinel {

struct SessionContext;

namespace platform {
class Shell;
class ShellBuilder;
}  // namespace platform

// The native popover module's C interface, as one object.
class PopoverModule {
 public:
  virtual ~PopoverModule() = default;
  using EventCallback = void (*)(const char* event_json);
  // True: popover mode. False: the popover is not available (fallback mode).
  virtual bool init(EventCallback on_event, std::span<const std::uint8_t> icon_png) = 0;
  virtual void update(const char* snapshot_json) = 0;
  virtual void show() = 0;
  // `tag` names the notification for `withdraw_notification`.
  virtual bool notify(const char* tag, const char* title, const char* body) = 0;
  virtual void withdraw_notification(const char* tag) = 0;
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
