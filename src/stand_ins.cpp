#include "src/stand_ins.h"

#include <iostream>
#include <mutex>
#include <string_view>

#include "src/pairing.h"
#include "src/session.h"

namespace tavrinel {
namespace {

// One line per stand-in, the first time it is used.
void say_simulated(std::once_flag& once, std::string_view what) {
  std::call_once(once, [what] { std::cerr << "simulated: " << what << " is not built yet\n"; });
}

constexpr std::string_view kNotBuilt = "not built yet";

class DiscoveryStandIn final : public DiscoveryService {
 public:
  Result<Discovery> start_discovery(std::string_view, std::string_view) override {
    say_simulated(once_, "DNS-SD advertisement");
    return make_error("DNS-SD advertisement " + std::string(kNotBuilt));
  }

 private:
  std::once_flag once_;
};

class PopoverStandIn final : public PopoverModule {
 public:
  bool init(EventCallback, std::span<const std::uint8_t>) override {
    say_simulated(once_, "the native popover (fallback mode)");
    return false;
  }
  void update(const char*) override {}
  void show() override {}
  bool notify(const char*, const char*) override {
    say_simulated(notify_once_, "the popover module's notifications");
    return false;
  }
  bool login_item_enabled() override {
    say_simulated(login_once_, "the login item");
    return false;
  }
  bool login_item_set(bool) override {
    say_simulated(login_once_, "the login item");
    return false;
  }

 private:
  std::once_flag once_;
  std::once_flag notify_once_;
  std::once_flag login_once_;
};

class NowPlayingStandIn final : public NowPlayingService {
 public:
  // Keeps the watch open and publishes nothing, for the life of the process.
  rt::Task<void> poll_now_playing(NowPlayingSender sender,
                                  std::shared_ptr<MediaRefresh> refresh) override {
    say_simulated(once_, "now playing");
    const NowPlayingSender kept = std::move(sender);
    while (true) {
      co_await refresh->wait();
    }
  }

 private:
  std::once_flag once_;
};

class BleStandIn final : public BleService {
 public:
  // As a service that cannot start Bluetooth LE at all: one line, status "unavailable", end.
  rt::Task<void> run_ble_service(std::shared_ptr<const SessionContext> ctx,
                                 rt::Receiver<bool>) override {
    say_simulated(once_, "Bluetooth LE");
    ctx->app_state->set_ble_status(BleStatus::kUnavailable);
    std::cerr << "bluetooth unavailable: Bluetooth LE " << kNotBuilt << '\n';
    co_return;
  }

 private:
  std::once_flag once_;
};

class UpdateStandIn final : public UpdateService {
 public:
  void manage_initial_state(platform::ShellBuilder&) override {}
  rt::Task<void> update_check_loop(std::shared_ptr<platform::Shell>) override {
    say_simulated(once_, "the update check");
    co_return;
  }

 private:
  std::once_flag once_;
};

class CatalogueStandIn final : public AppCatalogue {
 public:
  std::vector<AppEntry> list_apps_task() override {
    say_simulated(once_, "the application catalogue");
    return {};
  }
  std::optional<OpenReason> open_app(std::string_view) override {
    say_simulated(once_, "the application catalogue");
    return OpenReason::Unknown;
  }
  std::optional<OpenReason> open_url(std::string_view) override {
    say_simulated(once_, "the application catalogue");
    return OpenReason::Failed;
  }
  std::optional<std::string> fetch_app_icon(std::string_view) override { return std::nullopt; }

 private:
  std::once_flag once_;
};

class VolumeStandIn final : public VolumeControl {
 public:
  void set_output_volume(std::uint8_t) override { say_simulated(once_, "the volume control"); }

 private:
  std::once_flag once_;
};

}  // namespace

platform::CommandHandler command_router_stand_in() {
  auto once = std::make_shared<std::once_flag>();
  return [once](platform::Invocation call) {
    say_simulated(*once, "the web page's command router");
    call.reply(false, "unknown command " + call.command);
  };
}

StandIns make_stand_ins() {
  return StandIns{
      .discovery = std::make_shared<DiscoveryStandIn>(),
      .popover = std::make_shared<PopoverStandIn>(),
      .now_playing = std::make_shared<NowPlayingStandIn>(),
      .ble = std::make_shared<BleStandIn>(),
      .updates = std::make_shared<UpdateStandIn>(),
      .apps = std::make_shared<CatalogueStandIn>(),
      .volume = std::make_shared<VolumeStandIn>(),
  };
}

}  // namespace tavrinel
