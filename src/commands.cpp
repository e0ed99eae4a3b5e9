/*
 * Carries out the calls a web page makes by name. A call is matched against a fixed list, its
 * arguments and managed state are taken in order, and the outcome goes back through the call's own
 * reply, as JSON text on success and plain text on failure. A getter that comes back empty has
 * already sent the failure, so the code after it only has to stop, and a second reply is avoided.
 * Most commands finish inside the handler; the slow ones move the whole call into a coroutine,
 * with its reply first rewired to run on the main thread.
 */
#include "src/commands.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <utility>

#include <nlohmann/json.hpp>

#include "src/accessibility.h"
#include "src/fallback_tray.h"
#include "src/qr.h"
#include "src/startup.h"
#include "src/updates.h"

namespace tavrinel {
namespace {

using platform::Invocation;
using Json = nlohmann::json;

constexpr std::string_view kNull = "null";

// Must branch on the same types as Arguments::member, where a T that is neither bool nor
// std::string is also taken as a number.
template <class T>
constexpr std::string_view type_word() {
  if constexpr (std::is_same_v<T, bool>) {
    return "a boolean";
  } else if constexpr (std::is_same_v<T, std::string>) {
    return "a string";
  } else {
    return "a number";
  }
}

// One call's arguments, taken in order; the first that cannot be had answers the call.
class Arguments {
 public:
  // With exceptions off, malformed text parses to a discarded value. That is not an object, so the
  // first member asked for is reported as missing. The call is held by reference and must outlive
  // this object.
  explicit Arguments(Invocation& call)
      : call_(call), args_(Json::parse(call.args_json, nullptr, false)) {}

  template <class T>
  std::optional<T> member(const char* name) {
    if (!args_.is_object() || !args_.contains(name)) {
      fail(invalid_argument_text(call_.command, name, "missing"));
      return std::nullopt;
    }
    // The non-const index operator would insert a null for an absent name, so the contains test
    // has to come first.
    const Json& value = args_[name];
    bool fits = false;
    if constexpr (std::is_same_v<T, bool>) {
      fits = value.is_boolean();
    } else if constexpr (std::is_same_v<T, std::string>) {
      fits = value.is_string();
    } else {
      // Whole numbers pass too: a height of 300 and one of 300.5 both convert to double.
      fits = value.is_number();
    }
    if (!fits) {
      fail(invalid_argument_text(call_.command, name,
                                 std::string("expected ") + std::string(type_word<T>())));
      return std::nullopt;
    }
    return value.get<T>();
  }

  // A call without an application gets the same answer as state that was never registered. The
  // shared pointer keeps the state alive for as long as the caller holds it, also across a
  // co_await.
  template <class T>
  std::shared_ptr<T> state(const char* name) {
    auto value = call_.app ? call_.app->try_state<T>() : nullptr;
    if (!value) {
      fail(not_managed_text(call_.command, name));
    }
    return value;
  }

  platform::ShellWindow* window() {
    platform::ShellWindow* found = call_.app ? call_.app->window(call_.window) : nullptr;
    if (found == nullptr) {
      fail("command " + call_.command + " can only be called from a window's page");
    }
    return found;
  }

 private:
  void fail(std::string text) { call_.reply(false, std::move(text)); }

  Invocation& call_;
  Json args_;
};

// The text must already be valid JSON, so a string result has to be dumped with its quotes and
// escapes first.
void answer(Invocation& call, std::string_view json = kNull) {
  call.reply(true, std::string(json));
}

// The answer of a task reaches the page from the main thread.
void answer_on_main(Invocation& call) {
  // The original reply is taken out before the wrapper replaces it. The wrapper holds the shell
  // weakly and locks it only when the answer is ready; if the shell has gone by then, the answer
  // is dropped.
  auto reply = std::move(call.reply);
  std::weak_ptr<platform::Shell> app = call.app;
  call.reply = [app, reply](bool ok, std::string text) {
    auto shell = app.lock();
    if (!shell) {
      return;
    }
    shell->run_on_main([reply, ok, text = std::move(text)] { reply(ok, text); });
  };
}

std::shared_ptr<const UpdateContext> update_context(Arguments& args) {
  return args.state<UpdateContext>("updates");
}

// The call is taken by value so that it lives in the coroutine's frame, where the reference inside
// args stays valid over the suspension.
rt::Task<void> set_bluetooth_task(Invocation call) {
  Arguments args(call);
  auto ble = args.state<BleControl>("ble");
  if (!ble) {
    co_return;
  }
  auto enabled = args.member<bool>("enabled");
  if (!enabled) {
    co_return;
  }
  rt::Sender<bool> sender = ble->sender;
  // The answer tells only whether the switch value was sent; nothing here waits for Bluetooth to
  // change.
  const bool sent = co_await sender.send(*enabled);
  if (sent) {
    answer(call);
  } else {
    call.reply(false, std::string(kBluetoothUnavailableText));
  }
}

rt::Task<void> install_update_task(Invocation call) {
  Arguments args(call);
  auto context = update_context(args);
  if (!context) {
    co_return;
  }
  Result<void> installed = co_await install_stored_update(context);
  if (installed) {
    answer(call);
  } else {
    call.reply(false, installed.error().message);
  }
}

rt::Task<void> check_for_updates_task(Invocation call) {
  Arguments args(call);
  auto context = update_context(args);
  if (!context) {
    co_return;
  }
  Result<bool> found = co_await run_update_check(context);
  if (found) {
    answer(call, *found ? "true" : "false");
  } else {
    call.reply(false, found.error().message);
  }
}

void spawn_task(Invocation& call, const RouterServices& services,
                rt::Task<void> (*task)(Invocation)) {
  // The reply must be wrapped before the call is moved into the task. Afterwards the caller's call
  // is moved from, along with the command name and anything else that refers into it, so the
  // caller may only return.
  answer_on_main(call);
  services.spawn(task(std::move(call)));
}

}  // namespace

std::string unknown_command_text(std::string_view command) {
  return "command " + std::string(command) + " not found";
}

std::string invalid_argument_text(std::string_view command, std::string_view argument,
                                  std::string_view reason) {
  return "invalid args `" + std::string(argument) + "` for command `" + std::string(command) +
         "`: " + std::string(reason);
}

std::string not_managed_text(std::string_view command, std::string_view argument) {
  return "state not managed for field `" + std::string(argument) + "` on command `" +
         std::string(command) + "`";
}

// Works in physical pixels. Example: scale 2, height 400, monitor 0 to 1800, work area 50 to 1750,
// so h is 800 and the margin 16. A window at 60, 600 tall, has its middle at 360, above 900, so
// its top stays, then is pushed to 66. One at 1100 has its middle at 1400, so its bottom stays at
// 1700 and its top becomes 900.
std::optional<platform::PixelSize> fit_popover(platform::ShellWindow& window, double height) {
  constexpr double kU32Max = std::numeric_limits<std::uint32_t>::max();
  const auto position = window.outer_position();
  const auto size = window.outer_size();
  const auto scale = window.scale_factor();
  // All readings are taken before anything is set, so a failed one leaves the window untouched.
  if (!position || !size || !scale) {
    return std::nullopt;
  }
  const double s = *scale;
  const auto [x, y] = *position;
  const std::int64_t oh = size->height;
  const double wanted = std::round(height * s);
  // NaN, zero and negative heights fail the comparison and become 0. The cap keeps the cast
  // defined for huge values and lets h fit the 32-bit size later.
  std::int64_t h = wanted > 0 ? static_cast<std::int64_t>(std::min(wanted, kU32Max)) : 0;
  std::int64_t new_y = y;
  if (auto monitor = window.current_monitor()) {
    const double margin16 = std::trunc(16 * s);
    const std::int64_t m16 =
        margin16 > 0 ? static_cast<std::int64_t>(std::min(margin16, kU32Max)) : 0;
    const auto wy = static_cast<std::int64_t>(monitor->work_area.y);
    const auto wh = static_cast<std::int64_t>(monitor->work_area.height);
    const auto my = static_cast<std::int64_t>(monitor->frame.y);
    const auto mh = static_cast<std::int64_t>(monitor->frame.height);
    // Leaves room for a margin above and below; a work area no taller than both gives 0.
    h = std::min(h, wh > m16 ? wh - m16 : 0);
    // The edge nearer the monitor's centre stays.
    new_y = y + oh / 2 <= my + mh / 2 ? y : y + oh - h;
    const double margin8 = std::trunc(8 * s);
    // NaN needs its own case because clamp would pass it through, and casting it to an integer is
    // undefined.
    const std::int64_t m8 = std::isnan(margin8)
                                ? 0
                                : static_cast<std::int64_t>(std::clamp<double>(
                                      margin8, std::numeric_limits<std::int32_t>::min(),
                                      std::numeric_limits<std::int32_t>::max()));
    // Inside the work area; when the window is too tall for both margins, the top one wins.
    new_y = std::max(std::min(new_y, wy + wh - h - m8), wy + m8);
  }
  // Reached by an unusable height or a work area without room; the window is neither resized nor
  // moved.
  if (h == 0) {
    return std::nullopt;
  }
  std::optional<platform::PixelSize> resized;
  // The setter is given sizes divided by the scale, hence the test for a positive one.
  if (h != oh && s > 0) {
    static_cast<void>(
        window.set_inner_size(static_cast<double>(size->width) / s, static_cast<double>(h) / s));
    resized = platform::PixelSize{size->width, static_cast<std::uint32_t>(h)};
  }
  // Independent of the resize: a window can be moved back inside the work area while the result is
  // still empty.
  if (new_y != y) {
    const auto clamped = std::clamp<std::int64_t>(new_y, std::numeric_limits<std::int32_t>::min(),
                                                  std::numeric_limits<std::int32_t>::max());
    static_cast<void>(window.move_to(x, static_cast<std::int32_t>(clamped)));
  }
  return resized;
}

// A new command needs both an entry in the list and a branch below. Without the entry its branch
// is never reached; without the branch it ends in the last else and counts as unknown.
bool handle_invoke(Invocation& call, const RouterServices& services) {
  static constexpr std::string_view kCommands[] = {"quit",
                                                   "status",
                                                   "qr_svg",
                                                   "new_code",
                                                   "set_wifi",
                                                   "set_apps",
                                                   "set_enabled",
                                                   "answer_pair",
                                                   "fit_popover",
                                                   "fix_firewall",
                                                   "set_bluetooth",
                                                   "remove_device",
                                                   "install_update",
                                                   "restart_as_admin",
                                                   "check_updates_now",
                                                   "check_for_updates",
                                                   "open_system_settings",
                                                   "accessibility_granted",
                                                   "request_accessibility"};
  const std::string& c = call.command;
  if (std::find(std::begin(kCommands), std::end(kCommands), c) == std::end(kCommands)) {
    return false;
  }
  // Tested once here because the branches below dereference the application.
  if (!call.app) {
    call.reply(false, "command " + c + " was called without the application");
    return true;
  }
  Arguments args(call);
  const std::shared_ptr<platform::Shell>& app = call.app;
  if (c == "quit") {
    app->exit(0);
    answer(call);
  } else if (c == "status") {
    if (auto status = build_status(*app, services.status)) {
      answer(call, status_reply_json(*status));
    } else {
      call.reply(false, std::string(kStartingText));
    }
  } else if (c == "qr_svg") {
    // Looked up directly, not through args, because a missing state must not send a reply here;
    // qr_svg receives the null or empty value and its result decides the single answer.
    auto state = app->try_state<AppState>();
    auto info = app->try_state<ServerInfo>();
    std::optional<PairLinkServer> server;
    if (info) {
      server = PairLinkServer{info->name, info->port};
    }
    auto svg = qr_svg(state.get(), server);
    svg ? answer(call, Json(*svg).dump()) : call.reply(false, svg.error().message);
  } else if (c == "new_code") {
    if (auto state = args.state<AppState>("state")) {
      state->new_code();
      answer(call);
    }
  } else if (c == "set_wifi") {
    if (auto enabled = args.member<bool>("enabled")) {
      set_wifi_switch(*app, *enabled);
      answer(call);
    }
  } else if (c == "set_apps" || c == "set_enabled") {
    if (auto state = args.state<AppState>("state")) {
      if (auto enabled = args.member<bool>("enabled")) {
        c == "set_apps" ? set_apps(*state, *enabled) : state->set_enabled(*enabled);
        answer(call);
      }
    }
  } else if (c == "answer_pair") {
    // Everything is fetched before the state is changed. With both id and allow missing, only id
    // is reported.
    if (auto state = args.state<AppState>("state")) {
      if (auto id = args.member<std::string>("id")) {
        if (auto allow = args.member<bool>("allow")) {
          state->answer_pending(*id, *allow);
          answer(call);
        }
      }
    }
  } else if (c == "fit_popover") {
    if (auto* window = args.window()) {
      if (auto height = args.member<double>("height")) {
        // The icon placement is redone only after a height change; the page gets null either way.
        if (auto fitted = fit_popover(*window, *height)) {
          keep_above_icon(*app, *window, *fitted);
        }
        answer(call);
      }
    }
  } else if (c == "fix_firewall") {
    answer(call);
  } else if (c == "set_bluetooth") {
    spawn_task(call, services, set_bluetooth_task);
  } else if (c == "remove_device") {
    if (auto state = args.state<AppState>("state")) {
      if (auto id = args.member<std::string>("id")) {
        state->remove_device(*id);
        answer(call);
      }
    }
  } else if (c == "install_update") {
    spawn_task(call, services, install_update_task);
  } else if (c == "restart_as_admin") {
    call.reply(false, std::string(kOnlyOnWindowsText));
  } else if (c == "check_updates_now") {
    if (auto context = update_context(args)) {
      check_updates_now(context);
      answer(call);
    }
  } else if (c == "check_for_updates") {
    spawn_task(call, services, check_for_updates_task);
  } else if (c == "open_system_settings") {
    if (auto page = args.member<std::string>("page")) {
      accessibility().open_system_settings(*page);
      answer(call);
    }
  } else if (c == "accessibility_granted") {
    answer(call, accessibility().accessibility_granted() ? "true" : "false");
  } else if (c == "request_accessibility") {
    accessibility().request_accessibility();
    answer(call);
  } else {
    return false;
  }
  return true;
}

platform::CommandHandler command_router(RouterServices services) {
  // The handler owns the services and takes each call by value, so a task can move it away. On
  // false the call has been neither moved nor answered, so replying here is still valid.
  return [services = std::move(services)](Invocation call) {
    if (!handle_invoke(call, services)) {
      call.reply(false, unknown_command_text(call.command));
    }
  };
}

}  // namespace tavrinel
