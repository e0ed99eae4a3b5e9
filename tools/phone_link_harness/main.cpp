// The phone-link core exactly as the helper runs it — AppState with its device file, the
// identity key in the private key file, the session context, real sessions and the WebSocket
// listener — driven through standard input and reporting on standard output, one JSON object
// per line, for tests, demos and benchmarks.
//
//   phone-link-harness --data DIR [--port N] [--name TEXT] [--input recorder|x11]
//
// Standard output:
//   {"event":"ready","port":N,"code":"…"}            once listening
//   {"event":"pair_request","id":"…","name":"…"}     for each pairing request
//   {"event":"input","kind":"move","dx":…,"dy":…}    each input event (recorder mode)
//   {"event":"code","code":"…"}, {"event":"devices","devices":[…]}   answers ("devices" once the
//                                                    changes so far are in the device file)
//   {"event":"error","message":"…"}                  a command that could not be done
// Standard input:
//   {"cmd":"answer","id":"…","allow":true|false}  {"cmd":"code"}  {"cmd":"devices"}
//   {"cmd":"remove","id":"…"}  {"cmd":"set","switch":"enabled"|"wifi_enabled"|"apps_enabled",
//   "on":true|false}  {"cmd":"quit"}
// "quit" and the end of standard input end the harness with status 0; a wrong command line
// ends it with status 2.

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/app_icon/app_icon.h"
#include "platform/applications/applications.h"
#include "platform/events/x11_event_poster.h"
#include "platform/main_thread/main_thread.h"
#include "platform/script_runner/script_runner.h"
#include "src/app_names.h"
#include "src/apps.h"
#include "src/device_file.h"
#include "src/device_file_writer.h"
#include "src/identity.h"
#include "src/input.h"
#include "src/input_event.h"
#include "src/input_x11.h"
#include "src/media.h"
#include "src/pairing.h"
#include "src/runtime/runtime.h"
#include "src/server.h"
#include "src/session.h"
#include "testing/session_context.h"
#include "tools/phone_link_harness/harness_text.h"

namespace tavrinel::harness {
namespace {

using nlohmann::ordered_json;

// The services of the helper that this build does not have yet; they answer as their test fakes
// do: no popover is shown, no notification posted. Applications, icons, opening, now playing
// and volume are the desktop's own.
constexpr std::string_view kSimulatedServices =
    "phone-link-harness: simulated services: popover, notifications";

constexpr std::string_view kHelperVersion = TAVRINEL_VERSION;

// How long "devices" waits for the device file to catch up with the state.
constexpr std::chrono::seconds kSavesLimit{60};

// One JSON object per line on standard output, whole lines only, flushed at once.
class EventOutput {
 public:
  void emit(const ordered_json& event) {
    const std::string line = event.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
    std::lock_guard lock(mutex_);
    std::cout << line << '\n' << std::flush;
  }

 private:
  std::mutex mutex_;
};

// The shell's application handle as the harness plays it. Each pairing request is reported once,
// when the session asks for the popover or the notification.
class HarnessApp final : public AppHandle {
 public:
  HarnessApp(EventOutput& out, std::shared_ptr<AppState> state)
      : out_(out), state_(std::move(state)) {}

  std::string version() const override { return std::string(kHelperVersion); }
  void show_popover() override { report_new_requests(); }
  void notify_pair_request(std::string_view, std::string_view) override { report_new_requests(); }
  void withdraw_pair_request(std::string_view) override {}

 private:
  void report_new_requests() {
    const auto pending = state_->status().pending;
    std::lock_guard lock(mutex_);
    for (const auto& request : pending) {
      if (reported_.insert(request.id).second) {
        out_.emit({{"event", "pair_request"}, {"id", request.id}, {"name", request.name}});
      }
    }
  }

  EventOutput& out_;
  std::shared_ptr<AppState> state_;
  std::mutex mutex_;
  std::set<std::string> reported_;
};

// Reports every event of the input queue instead of performing it.
void record_input(InputQueueReceiver queue, EventOutput& out) {
  while (auto event = queue.receive_blocking()) {
    out.emit(describe_input_event(*event));
  }
}

ordered_json devices_event(AppState& state) {
  ordered_json devices = ordered_json::array();
  for (const auto& d : state.status().devices) {
    devices.push_back({{"id", d.id},
                       {"name", d.name},
                       {"connected", d.connected},
                       {"via", d.via ? ordered_json(*d.via) : ordered_json(nullptr)},
                       {"last_seen", d.last_seen}});
  }
  return {{"event", "devices"}, {"devices", devices}};
}

// Carries out one command; false for "quit".
bool run_command(const HarnessCommand& command, AppState& state, EventOutput& out) {
  return std::visit(
      [&](const auto& c) -> bool {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, AnswerCommand>) {
          state.answer_pending(c.id, c.allow);
        } else if constexpr (std::is_same_v<C, CodeCommand>) {
          out.emit({{"event", "code"}, {"code", state.current_code()}});
        } else if constexpr (std::is_same_v<C, DevicesCommand>) {
          // The device file is written by the state's own writer; a test that reads the file
          // after this answer finds what the answer shows.
          (void)state.flush_saves(kSavesLimit);
          out.emit(devices_event(state));
        } else if constexpr (std::is_same_v<C, RemoveCommand>) {
          state.remove_device(c.id);
        } else if constexpr (std::is_same_v<C, SetCommand>) {
          switch (c.which) {
            case Switch::Enabled:
              state.set_enabled(c.on);
              break;
            case Switch::WifiEnabled:
              state.set_wifi_enabled(c.on);
              break;
            case Switch::AppsEnabled:
              state.set_apps_enabled(c.on);
              break;
          }
        } else {
          return false;
        }
        return true;
      },
      command);
}

int run(int argc, char** argv) {
  auto parsed = parse_options(std::vector<std::string>(argv + 1, argv + argc));
  if (!parsed) {
    std::cerr << "phone-link-harness: " << parsed.error().message << '\n' << kUsage;
    return 2;
  }
  const HarnessOptions options = std::move(*parsed);
  std::error_code made;
  std::filesystem::create_directories(options.data, made);
  if (made) {
    std::cerr << "phone-link-harness: cannot make " << options.data << ": " << made.message()
              << '\n';
    return 1;
  }
  std::cerr << kSimulatedServices << '\n';

  EventOutput out;
  auto main_loop = std::make_shared<platform::MainLoop>();
  auto state =
      std::make_shared<AppState>(options.data / kDeviceFileName, load_devices(options.data));
  // The key file in the data folder stands for the key store.
  // Without a key store the identity is always found or made.
  IdentityKeyPair identity = *load_identity_key(options.data, nullptr);

  rt::Runtime runtime;
  auto media_refresh = std::make_shared<MediaRefresh>();
  auto scripts = std::shared_ptr<platform::ScriptRunner>(platform::make_script_runner());
  auto wired = test::wire_session_context(
      runtime.blocking(),
      {.app_state = state,
       .app = std::make_shared<HarnessApp>(out, state),
       .name = options.name,
       .port = options.port,
       .identity = std::move(identity),
       .apps = std::make_shared<Catalogue>(
           platform::make_desktop_entry_source(std::string(kDesktopEntryId)),
           platform::make_gio_opener(), IconDrawing{tavrinel_app_icon, tavrinel_free}),
       .volume = std::make_shared<ScriptVolumeControl>(scripts),
       .media_refresh = media_refresh});
  runtime.spawn(poll_now_playing(
      std::move(wired.now_playing), media_refresh,
      [scripts] { return query_now_playing(*scripts); }, runtime.blocking(),
      system_session_clock()));
  if (options.input == InputMode::X11) {
    auto platform = make_x11_input_platform("", main_loop);
    if (!platform) {
      std::cerr << "phone-link-harness: " << platform.error().message << '\n';
      return 1;
    }
    if (auto started = start_input_thread(std::move(wired.input), std::move(*platform)); !started) {
      std::cerr << "phone-link-harness: " << started.error().message << '\n';
      return 1;
    }
  } else {
    std::thread(record_input, std::move(wired.input), std::ref(out)).detach();
  }

  ListenerOptions listener;
  listener.on_listening = [&out, state](std::uint16_t port) {
    out.emit({{"event", "ready"}, {"port", port}, {"code", state->current_code()}});
  };
  runtime.spawn(run_listener(wired.ctx, std::move(listener)));

  std::thread commands([&] {
    std::string line;
    while (std::getline(std::cin, line)) {
      auto command = parse_command_line(line);
      if (!command) {
        out.emit({{"event", "error"}, {"message", command.error().message}});
        continue;
      }
      if (!run_command(*command, *state, out)) {
        break;
      }
    }
    main_loop->quit();
  });
  main_loop->run();
  commands.join();
  std::cout.flush();
  // Sessions, the input thread and the listener end with the process, as in the helper; no
  // destructor runs, so the waiting saves are written and the keycodes borrowed for typing given
  // back first.
  flush_device_saves();
  platform::restore_borrowed_keycodes();
  std::_Exit(0);
}

}  // namespace
}  // namespace tavrinel::harness

int main(int argc, char** argv) {
  return tavrinel::harness::run(argc, argv);
}
