#pragma once

// Start-up: the setup step that wires every subsystem together once the shell's loop runs, the
// window-event handler, the managed states ServerInfo, BleControl and TrayRect, and the services
// start-up calls (real ones in the program, fakes in tests).

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/dns_sd/dns_sd_responder.h"
#include "platform/host_name/host_name.h"
#include "platform/key_store/key_store.h"
#include "platform/paths/paths.h"
#include "platform/shell/shell.h"
#include "platform/shell/shell_builder.h"
#include "src/accessibility.h"
#include "src/apps.h"
#include "src/device_file.h"
#include "src/input.h"
#include "src/instance.h"
#include "src/media.h"
#include "src/popover_bridge.h"
#include "src/runtime/blocking.h"
#include "src/runtime/channel.h"
#include "src/runtime/panic.h"
#include "src/runtime/task.h"
#include "src/services.h"
#include "src/session.h"

namespace tavrinel {

inline constexpr std::uint16_t kListenPort = 47821;
inline constexpr std::size_t kBleControlCapacity = 8;

inline constexpr std::string_view kInputThreadFailed = "failed to spawn the input thread: ";

// What the helper tells about itself; built once at start-up, never changed.
struct ServerInfo {
  std::string name;
  std::string ip;
  std::uint16_t port = kListenPort;
};

// Whether the identity key is known: until it is (it may wait for the keyring), the transports
// do not run and no phone can reach the helper, which the status says. Then, whether the
// identity changed and which phones must therefore pair again.
struct IdentityState {
  std::atomic<bool> known{false};

  // When the identity changed at this start: the phones paired with the one used before, which
  // can no longer connect until they pair again (they are no longer in the pairing state).
  void set_must_pair_again(std::vector<Device> devices) {
    std::lock_guard lock(mutex_);
    must_pair_again_ = std::move(devices);
  }
  std::vector<Device> must_pair_again() const {
    std::lock_guard lock(mutex_);
    return must_pair_again_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Device> must_pair_again_;
};

// Whether another program holds the WebSocket listener's port (another user's helper on this
// computer): until the listener has it, no phone reaches the helper over the network, which the
// status says. The listener tries the port again every few seconds.
struct ListenerState {
  std::atomic<bool> port_taken{false};
};

// The sending end of the Bluetooth LE service's control queue.
struct BleControl {
  rt::Sender<bool> sender;
};

// The last known frame of the status icon, in physical pixels; and the icon frame that window
// "main" was last placed above (an icon in the lower half of its monitor), empty while the window
// was last placed under an icon or elsewhere.
struct TrayRect {
  std::mutex mutex;
  std::optional<platform::PixelRect> rect;
  std::optional<platform::PixelRect> window_above;
};

// Everything the setup step calls outside the shell.
struct StartupServices {
  std::shared_ptr<platform::HostNameSource> host_names;
  // The start-up address: the local-network address (`lan_ipv4`), which the DNS-SD record
  // announces; "127.0.0.1" when there is none, which the record leaves out.
  std::function<std::string()> lan_address;
  std::shared_ptr<Accessibility> accessibility;
  platform::EnvLookup env = platform::process_env;  // where the crash log lies
  // The system's key store; null when there is none.
  std::function<std::unique_ptr<platform::KeyStore>()> key_store;
  // Runs a job that waits on outside services (the key store, DNS-SD's first answer) on a thread
  // of its own, so that no wait holds the GTK thread. Empty: the job runs at once (tests).
  std::function<void(std::function<void()>)> run_in_background;
  std::function<Result<InputPlatform>(std::shared_ptr<platform::MainThread>)> input_platform;
  std::function<Result<void>(InputQueueReceiver, InputPlatform)> start_input_thread;
  // Starts a task on the asynchronous run time; the name is for tests and diagnostics.
  std::function<void(std::string_view name, rt::Task<void>)> spawn;
  // The WebSocket listener, which keeps `state` up to date.
  std::function<rt::Task<void>(std::shared_ptr<const SessionContext>,
                               std::shared_ptr<ListenerState> state)>
      listener;
  rt::BlockingPool* blocking = nullptr;

  // The DNS-SD responder that start-up hands the helper's record to.
  platform::ResponderFactory create_responder;
  std::shared_ptr<PopoverModule> popover;
  std::shared_ptr<NowPlayingService> now_playing;
  std::shared_ptr<BleService> ble;
  std::shared_ptr<UpdateService> updates;
  std::shared_ptr<AppCatalogue> apps;
  std::shared_ptr<VolumeControl> volume;
  // The popover bridge's ways into the status record, Wi-Fi and updates; the setup step adds
  // the popover module and the task spawner, and stores the Wi-Fi switch when no hook is given.
  PopoverBridge popover_bridge{};
  // The requests of later starts to show the helper: carried out once the popover or the
  // fallback icon is in place. Null: no later start reaches this helper (tests).
  std::shared_ptr<ShowRequests> show_requests{};
};

// The setup step, on the main thread, once: every step in order. An error ends start-up.
Result<void> setup_app(const std::shared_ptr<platform::Shell>& app, StartupServices& services);

// The Wi-Fi switch of the page and of the popover: stores it in `AppState` and, when the
// advertisement started, offers or withdraws the DNS-SD record. Nothing before `AppState` exists.
void set_wifi_switch(platform::Shell& app, bool enabled);

// Close requests of any window hide it; focus loss hides the window "main" only.
void on_window_event(platform::ShellWindow& window, platform::WindowEvent event);

// The hook that the crash log's hook passes each panic on to: the panic's place and message on
// standard error.
PanicHook print_panic_hook();

// The generated context (the configuration with the embedded front end), built on a thread of
// its own with an 8 MiB stack. Panics when the thread cannot be made; when building panics on
// that thread, says so on standard error and ends the process with status 101.
platform::ShellContext build_shell_context();

// Ends the process at once with this status, after flushing the standard streams.
[[noreturn]] void end_process(int status);

}  // namespace tavrinel
