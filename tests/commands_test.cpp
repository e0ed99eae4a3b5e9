// The web page's command router through the fake shell: every command with good, missing and
// mistyped arguments and what it changes, and the status reply for a fixed state.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/accessibility/accessibility_platform.h"
#include "platform/dns_sd/fake_dns_sd_responder.h"
#include "platform/shell/fake_shell.h"
#include "src/accessibility.h"
#include "src/commands.h"
#include "src/fallback_tray.h"
#include "src/pairing.h"
#include "src/runtime/channel.h"
#include "src/runtime/clock.h"
#include "src/runtime/runtime.h"
#include "src/startup.h"
#include "src/status.h"
#include "src/updates.h"
#include "tests/commands_test_discovery.h"

namespace tavrinel {
namespace {

using nlohmann::json;
using testing::HasSubstr;

// Drives the page's commands through a fake shell and checks the reply, the state behind it and
// the calls recorded by the fakes. The fixture registers one set of shared objects with the shell
// and keeps handles to them, so a test can act as the page through `invoke` and then look at the
// other side. An answer may come later than the call, so it travels through a promise and a
// future. Clock, random bytes and network facts are fixed, which lets whole replies be compared as
// text; this constant is the wall time on which they rest.
constexpr std::int64_t kNow = 1'700'000'000;

// Stands in for the system's permission check: a test sets `trusted` and reads back the prompts
// and the settings addresses that were opened, in order.
class RecordingAccessibility final : public platform::AccessibilityPlatform {
 public:
  bool is_trusted() override {
    ++asked;
    return trusted;
  }
  void prompt() override { ++prompts; }
  void open_settings(std::string_view address) override { opened.emplace_back(address); }

  bool trusted = true;
  int asked = 0;
  int prompts = 0;
  std::vector<std::string> opened;
};

// Counts up from one: the codes and request ids come out the same on every run.
RandomSource counting_random() {
  // The counter sits behind a shared pointer, so copies of the source continue one count instead
  // of each starting again. The golden status depends on this order of draws: the code takes bytes
  // 1 to 6, and the first request id after it is 0708090a0b0c.
  auto next = std::make_shared<std::uint8_t>(0);
  return [next](std::span<std::uint8_t> out) {
    for (auto& byte : out) {
      byte = ++*next;
    }
  };
}

// What the page would see from one call. With `handled` false the router did not take the name,
// and the other two members keep their defaults.
struct Answer {
  bool handled = false;
  bool ok = false;
  std::string text;
};

class CommandsTest : public testing::Test {
 protected:
  // Registers what the commands look up in the shell. A command finds its objects there, so one
  // left out changes the answer to a not-managed error, as the test with the bare shell shows.
  CommandsTest() {
    platform::ShellConfig config;
    config.version = "0.1.0";
    shell = std::make_shared<platform::FakeShell>(config);
    window = &shell->add_window("main");
    // The test keeps the same object that it hands over, so changing `trusted` later changes what
    // the next uncached question gets.
    access = std::make_shared<RecordingAccessibility>();
    install_accessibility(std::make_shared<Accessibility>(access));
    // One phone was last seen two minutes before the fixed time, at 1699999880, and one has 0,
    // which stands for never. The save callback only reports success, so removing a device or
    // flipping a switch needs no file at the path given.
    state = std::make_shared<AppState>(
        "/nonexistent/devices.json",
        std::vector<Device>{
            {"a1b2c3d4e5f60718", "Ana's phone", "pk-ana", static_cast<std::uint64_t>(kNow - 120)},
            {"0011223344556677", "Old tablet", "pk-old", 0}},
        AppStateOptions{.clock = &clock,
                        .random = counting_random(),
                        .save = [](auto&&, auto) { return true; },
                        .save_retry = {}});
    shell->manage(state);
    shell->manage(std::make_shared<ServerInfo>(ServerInfo{"Studio", "10.0.0.5", kListenPort}));
    manage_fake_discovery(*shell, dns);
    updates = std::make_shared<Updates>();
    shell->manage(updates);
    auto context = std::make_shared<UpdateContext>();
    context->updates = updates;
    context->settings.current_version = "0.1.0";
    // Not https: every check fails at once, without a transfer.
    context->site_url = [] { return std::string("http://updates.invalid"); };
    // A plain pointer: the runtime must outlive every use of this context, which the order of the
    // members below provides.
    context->runtime = &runtime;
    shell->manage(context);
    // The test holds the receiving end in place of the Bluetooth service. As long as it is held,
    // `set_bluetooth` can queue values; once it is destroyed, the command fails.
    auto [sender, receiver] = rt::channel<bool>(kBleControlCapacity);
    ble = std::move(receiver);
    shell->manage(std::make_shared<BleControl>(BleControl{std::move(sender)}));
    services.spawn = [this](rt::Task<void> task) { runtime.spawn(std::move(task)); };
    // Fixed answers in place of questions to the machine. Without them the address, the net status
    // and the age of an update check would differ between machines and runs.
    services.status = StatusSources{
        .lan_ipv4 = [] { return std::string("192.168.1.20"); },
        .interfaces =
            [] {
              // The loopback entry does not count, so the private address on the second interface
              // is what makes the net status "on".
              return std::vector<platform::InterfaceEntry>(
                  {{"lo", {127, 0, 0, 1}}, {"wlan0", {192, 168, 1, 20}}});
            },
        .input_allowed = [] { return true; },
        .wall_now = [] { return WallTime(std::chrono::seconds(kNow)); },
    };
  }

  // Starts the call; the future holds its answer once it is given.
  std::pair<bool, std::future<std::pair<bool, std::string>>> start(std::string command,
                                                                   std::string args = "{}") {
    // Shared, because the reply callback can run after this function has returned, as it does for
    // a `set_bluetooth` waiting for room. A promise takes one value, so a second answer to the
    // same call would throw.
    auto promise = std::make_shared<std::promise<std::pair<bool, std::string>>>();
    auto future = promise->get_future();
    platform::Invocation call{
        .app = shell,
        .command = std::move(command),
        .args_json = std::move(args),
        .window = "main",
        .reply =
            [promise](bool ok, std::string text) {
              promise->set_value({ok, text});
            },
    };
    // The result says only whether the name was taken. A command that is taken can still be
    // waiting, with the future not ready.
    const bool handled = handle_invoke(call, services);
    return {handled, std::move(future)};
  }

  Answer invoke(std::string command, std::string args = "{}") {
    auto [handled, future] = start(std::move(command), std::move(args));
    // Must come before the wait: a call that was not taken gets no answer, so its future would
    // never hold a value.
    if (!handled) {
      return {};
    }
    // A generous bound so that a lost answer fails the test instead of hanging it.
    if (future.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
      ADD_FAILURE() << "no answer";
      return {true, false, "no answer"};
    }
    auto [ok, text] = future.get();
    return {true, ok, text};
  }

  // Goes through the command itself, so tests see what the page sees. An error text is not a JSON
  // document, so a failed status ends the test in the parse as well as in the check.
  json status_json() {
    auto answer = invoke("status");
    EXPECT_TRUE(answer.ok) << answer.text;
    return json::parse(answer.text);
  }

  // Members are destroyed in reverse order, so the clock and the runtime go last. The state keeps
  // the clock's address, and the update context and the spawn function reach the runtime by
  // address or through `this`; moving either one below its users would leave them pointing at a
  // destroyed object.
  rt::ManualClock clock{std::chrono::steady_clock::time_point{}, kNow};
  rt::Runtime runtime;
  std::shared_ptr<platform::FakeShell> shell;
  platform::FakeWindow* window = nullptr;
  std::shared_ptr<RecordingAccessibility> access;
  std::shared_ptr<AppState> state;
  // Shared with the fake responder, which appends to it; take its mutex before reading the calls.
  std::shared_ptr<platform::FakeDnsSdResponder::Log> dns =
      std::make_shared<platform::FakeDnsSdResponder::Log>();
  std::shared_ptr<Updates> updates;
  // Optional so that a test can destroy the receiver and close the queue while the sender stays
  // registered.
  std::optional<rt::Receiver<bool>> ble;
  RouterServices services;
};

// Every command whose arguments come from the call: the good call answers, a missing or
// mistyped member answers the invalid-argument text naming it and the command, and nothing
// changes.
TEST_F(CommandsTest, ArgumentsAreTakenInOrderAndCheckedForType) {
  // `missing` and `mistyped` must both lead to an error naming `named`. `answer_pair` has two rows
  // because its members are taken in turn: with `{}` the error names `id`, and `allow` is named
  // only once `id` is good.
  struct Case {
    std::string command;
    std::string good;
    std::string missing;
    std::string mistyped;
    std::string named;  // the argument the errors name
  };
  // Names must match exactly, so `enable` and `Height` count as missing, and so does an array in
  // place of the object. Types are not converted: 0, 1 and "false" are no booleans, and "400" is
  // no number. The good calls use ids that match no request or phone, and these still answer
  // `null`.
  const std::vector<Case> cases = {
      {"set_wifi", R"({"enabled":false})", "{}", R"({"enabled":"false"})", "enabled"},
      {"set_apps", R"({"enabled":false})", R"({"enable":false})", R"({"enabled":0})", "enabled"},
      {"set_enabled", R"({"enabled":false})", "[]", R"({"enabled":null})", "enabled"},
      {"answer_pair", R"({"id":"ffffffffffff","allow":true})", R"({})", R"({"id":7,"allow":true})",
       "id"},
      {"answer_pair", R"({"id":"ffffffffffff","allow":true})", R"({"id":"ffffffffffff"})",
       R"({"id":"ffffffffffff","allow":"yes"})", "allow"},
      {"fit_popover", R"({"height":0})", R"({"Height":400})", R"({"height":"400"})", "height"},
      {"set_bluetooth", R"({"enabled":true})", "{}", R"({"enabled":1})", "enabled"},
      {"remove_device", R"({"id":"ffffffffffffffff"})", "{}", R"({"id":false})", "id"},
      {"open_system_settings", R"({"page":"bluetooth"})", "{}", R"({"page":["bluetooth"]})",
       "page"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command + " " + c.named);
    // Taken anew for each case, since the good call of an earlier one may have flipped a switch.
    // The manual clock stands still, so `secs_left` cannot make the two statuses differ.
    const json before = status_json();
    for (const std::string& bad : {c.missing, c.mistyped}) {
      const Answer answer = invoke(c.command, bad);
      EXPECT_TRUE(answer.handled);
      EXPECT_FALSE(answer.ok);
      EXPECT_THAT(answer.text, HasSubstr("`" + c.named + "`"));
      EXPECT_THAT(answer.text, HasSubstr("`" + c.command + "`"));
    }
    EXPECT_EQ(status_json(), before);
    const Answer good = invoke(c.command, c.good);
    EXPECT_TRUE(good.ok) << good.text;
    EXPECT_EQ(good.text, "null");
  }
  // Members a command does not take are ignored.
  EXPECT_TRUE(invoke("new_code", R"({"enabled":"x","id":3})").ok);
}

TEST_F(CommandsTest, UnknownNamesAreLeftToTheShell) {
  // Names are matched whole and by case: a capital, a trailing space, a part of a name, a longer
  // name and an empty one are all passed over, as is a plugin's command.
  for (const char* name : {"Quit", "quit ", "qui", "statusx", "", "plugin:app|version"}) {
    EXPECT_FALSE(start(name).first) << name;
  }
  // Proves that neither "Quit" nor "quit " was taken for `quit`, which would have set a status of
  // 0.
  EXPECT_EQ(shell->exit_status, std::nullopt);
  std::string answered;
  // Here the complete router is called rather than `handle_invoke`. It answers a name that nobody
  // took, and does so before it returns, so the callback may write to a local variable.
  platform::Invocation call{.app = shell,
                            .command = "Quit",
                            .args_json = "{}",
                            .window = "main",
                            .reply = [&](bool ok, std::string text) {
                              EXPECT_FALSE(ok);
                              answered = text;
                            }};
  command_router(services)(std::move(call));
  EXPECT_EQ(answered, unknown_command_text("Quit"));
  EXPECT_THAT(answered, HasSubstr("Quit"));
}

TEST_F(CommandsTest, SwitchesCodesRequestsAndPhones) {
  // The random source only counts on, so the second code comes from later bytes and the comparison
  // below gives the same result on every run.
  const std::string code = status_json()["code"];
  EXPECT_EQ(invoke("new_code").text, "null");
  EXPECT_NE(status_json()["code"], code);

  EXPECT_TRUE(invoke("set_apps", R"({"enabled":false})").ok);
  EXPECT_TRUE(invoke("set_enabled", R"({"enabled":false})").ok);
  json s = status_json();
  EXPECT_EQ(s["apps_enabled"], false);
  EXPECT_EQ(s["enabled"], false);
  EXPECT_EQ(s["wifi_enabled"], true);

  // The Wi-Fi switch withdraws and offers the DNS-SD record again.
  EXPECT_TRUE(invoke("set_wifi", R"({"enabled":false})").ok);
  EXPECT_EQ(status_json()["wifi_enabled"], false);
  EXPECT_TRUE(invoke("set_wifi", R"({"enabled":true})").ok);
  EXPECT_EQ(status_json()["wifi_enabled"], true);
  {
    // Exactly two calls are expected, so registering the fake in the fixture must leave nothing in
    // the log. The block ends the lock before later commands run.
    std::lock_guard lock(dns->mutex);
    EXPECT_THAT(dns->calls, testing::ElementsAre(HasSubstr("unregister Studio."),
                                                 HasSubstr("register Studio.")));
  }

  // Each request comes with a receiver on which the waiting side gets the user's answer; the id is
  // what the page sends back.
  auto [allow_id, allow_answer] = state->add_pending("Pixel");
  auto [deny_id, deny_answer] = state->add_pending("Tab");
  EXPECT_EQ(status_json()["pending"].size(), 2u);
  EXPECT_TRUE(invoke("answer_pair", R"({"id":")" + allow_id + R"(","allow":true})").ok);
  EXPECT_TRUE(invoke("answer_pair", R"({"id":")" + deny_id + R"(","allow":false})").ok);
  EXPECT_EQ(allow_answer.try_receive(), std::optional<bool>(true));
  // A refusal arrives as the value false. An empty optional would mean that no answer had been
  // sent.
  EXPECT_EQ(deny_answer.try_receive(), std::optional<bool>(false));
  EXPECT_TRUE(status_json()["pending"].empty());

  EXPECT_TRUE(invoke("remove_device", R"({"id":"0011223344556677"})").ok);
  s = status_json();
  ASSERT_EQ(s["devices"].size(), 1u);
  EXPECT_EQ(s["devices"][0]["name"], "Ana's phone");
}

TEST_F(CommandsTest, FixedAnswers) {
  EXPECT_EQ(invoke("fix_firewall").text, "null");
  const Answer restart = invoke("restart_as_admin");
  EXPECT_FALSE(restart.ok);
  EXPECT_EQ(restart.text, kOnlyOnWindowsText);
  // Neither command may act on the shell: one answers `null` and the other an error, with nothing
  // recorded.
  EXPECT_TRUE(shell->log().empty());
}

TEST_F(CommandsTest, QuitEndsTheLoopWithStatusZero) {
  EXPECT_EQ(invoke("quit").text, "null");
  EXPECT_EQ(shell->exit_status, 0);
}

TEST_F(CommandsTest, QrSvgDrawsThePairingLink) {
  const Answer answer = invoke("qr_svg");
  ASSERT_TRUE(answer.ok) << answer.text;
  // The reply is a JSON string, so it has to be parsed before the markup's first characters can be
  // compared.
  const std::string svg = json::parse(answer.text);
  EXPECT_TRUE(svg.starts_with("<svg") || svg.starts_with("<?xml")) << svg.substr(0, 40);
}

TEST_F(CommandsTest, AccessibilityCommands) {
  // The first question reaches the fake and its answer is kept; the change to `trusted` on the
  // next line stays unseen until `request_accessibility` drops the kept answer.
  EXPECT_EQ(invoke("accessibility_granted").text, "true");
  access->trusted = false;
  EXPECT_EQ(invoke("accessibility_granted").text, "true");  // cached
  EXPECT_EQ(invoke("request_accessibility").text, "null");
  EXPECT_EQ(access->prompts, 1);
  EXPECT_EQ(invoke("accessibility_granted").text, "false");  // the cache was forgotten
  for (const char* page : {"bluetooth", "firewall", "anything"}) {
    EXPECT_TRUE(invoke("open_system_settings", json{{"page", page}}.dump()).ok);
  }
  // The last page name is not a known one and leads to the accessibility settings, which serve as
  // the default.
  EXPECT_THAT(access->opened,
              testing::ElementsAre(kBluetoothSettings, kFirewallSettings, kAccessibilitySettings));
}

TEST_F(CommandsTest, SetBluetoothQueuesTheValueAndWaitsForRoom) {
  // Fills the queue to its capacity of eight, starting with true, so the value received first
  // below is true.
  for (int i = 0; i < 8; ++i) {
    EXPECT_TRUE(invoke("set_bluetooth", json{{"enabled", i % 2 == 0}}.dump()).ok);
  }
  auto [handled, ninth] = start("set_bluetooth", R"({"enabled":false})");
  EXPECT_TRUE(handled);
  // Waiting is shown by the absence of an answer: the call has been taken, but its value has no
  // room until one is received.
  EXPECT_EQ(ninth.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  EXPECT_EQ(ble->receive_blocking(), std::optional<bool>(true));
  EXPECT_EQ(ninth.get(), std::make_pair(true, std::string("null")));
  // The switch itself is the service's to write.
  EXPECT_EQ(status_json()["ble_enabled"], true);
  // Seven values of the first eight and the ninth are left. One more receive would block, since
  // the sender is still alive and nothing else is sent.
  for (int i = 0; i < 8; ++i) {
    ble->receive_blocking();
  }
  ble.reset();
  const Answer closed = invoke("set_bluetooth", R"({"enabled":true})");
  EXPECT_FALSE(closed.ok);
  EXPECT_EQ(closed.text, kBluetoothUnavailableText);
}

TEST_F(CommandsTest, UpdateCommands) {
  // The user's check: checking at once, failed once the task has ended.
  EXPECT_EQ(invoke("check_updates_now").text, "null");
  const UpdateCheck started = updates->check();
  // Both states are right here, because the check runs on the runtime and may have ended before
  // this line reads it.
  EXPECT_TRUE(started.state == UpdateCheckState::Checking ||
              started.state == UpdateCheckState::Failed);
  runtime.block_on([]() -> rt::Task<void> { co_return; }());
  // Waits for at most 1000 times 5 ms, about five seconds. The empty task above does not prove
  // that the check has ended; this loop does the waiting.
  for (int i = 0; i < 1000 && updates->check().state == UpdateCheckState::Checking; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(updates->check().state, UpdateCheckState::Failed);

  // The background check answers with its own error and leaves the user's status alone.
  updates->set_check(UpdateCheck{UpdateCheckState::Latest, WallTime(std::chrono::seconds(kNow))});
  const Answer check = invoke("check_for_updates");
  EXPECT_FALSE(check.ok);
  EXPECT_FALSE(check.text.empty());
  EXPECT_EQ(updates->check().state, UpdateCheckState::Latest);
  // The result is dated at the same fixed second that the status takes as now, so its age is 0 and
  // it is still shown.
  EXPECT_EQ(status_json()["update_check"], "latest");

  // Nothing has been found in this test, so there is no update to install and the command says so.
  const Answer install = invoke("install_update");
  EXPECT_FALSE(install.ok);
  EXPECT_EQ(install.text, kNoUpdateAvailableText);
}

TEST_F(CommandsTest, CommandsBeforeStartUpRegisteredTheState) {
  // A shell with a window but no managed objects, as it is before start-up has registered them.
  // The services are the fixture's own.
  auto bare = std::make_shared<platform::FakeShell>();
  bare->add_window("main");
  // The callback writes to a local variable by reference, so this helper suits only calls answered
  // before `handle_invoke` returns.
  auto call = [&](std::string command, std::string args) {
    Answer out;
    platform::Invocation invocation{.app = bare,
                                    .command = std::move(command),
                                    .args_json = std::move(args),
                                    .window = "main",
                                    .reply = [&](bool ok, std::string text) {
                                      out = {true, ok, text};
                                    }};
    handle_invoke(invocation, services);
    return out;
  };
  // The status has a text of its own for this moment; the commands below name the object they lack
  // instead.
  EXPECT_EQ(call("status", "{}").text, kStartingText);
  // The managed state is taken before the members: the first missing argument decides.
  for (const char* command :
       {"new_code", "set_apps", "set_enabled", "answer_pair", "remove_device"}) {
    const Answer answer = call(command, "{}");
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.text, not_managed_text(command, "state")) << command;
  }
  EXPECT_EQ(call("check_updates_now", "{}").text, not_managed_text("check_updates_now", "updates"));
  // Without the pairing state the Wi-Fi switch has nothing to change and still answers.
  EXPECT_EQ(call("set_wifi", R"({"enabled":false})").text, "null");
}

// The window keeps its width, its horizontal place and the edge nearer its monitor's centre,
// inside the work area less the margins.
TEST_F(CommandsTest, FitPopoverPlacesTheWindow) {
  // `height` is in logical pixels as the page sends it, `y` is the window's top in physical pixels
  // before the call, and `log` is what the shell must record.
  struct Case {
    double height;
    std::int32_t y;
    std::vector<std::string> log;
  };
  // At scale 2 the window is 360 logical pixels wide and 200 high. The monitor's centre is at 550,
  // and its work area runs from 50 to 1050; less 16 pixels at each end, that leaves 66 to 1034, or
  // 968 pixels.
  window->scale = 2;
  window->size = {720, 400};
  window->monitor = {{0, 0, 3840, 1100}, {0, 50, 3840, 1000}, 2};
  // For height 100 at y 500, the window spans 500 to 900 and its middle, 700, is below 550, so the
  // bottom stays: 900 less 200 gives 700. At y 700 the bottom would be 1100 and is held at 1034,
  // giving 834. Height 300 at y 1000 gives 1034 less 600, or 434.
  const std::vector<Case> cases = {
      {0, 100, {}},
      {-5, 100, {}},
      {0.2, 100, {}},                                           // rounds to 0
      {200, 100, {}},                                           // already 400 px high
      {300, 100, {"window main: size 360.000000x300.000000"}},  // upper half: top edge stays
      {5000,
       100,
       {"window main: size 360.000000x484.000000",
        "window main: move 10,66"}},  // 968 px, top margin wins
      {100,
       500,
       {"window main: size 360.000000x100.000000",
        "window main: move 10,700"}},  // lower half: bottom stays
      {100,
       700,
       {"window main: size 360.000000x100.000000", "window main: move 10,834"}},  // and inside
      {300,
       1000,
       {"window main: size 360.000000x300.000000",
        "window main: move 10,434"}},  // kept above the bottom
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.height);
    // Only the place is set again. The fake records a resize without changing `size`, so every
    // case starts from 400 pixels high.
    window->position = {{10, c.y}};
    // The log grows over the whole test, so only the entries after this point belong to the case.
    const std::size_t before = shell->log().size();
    EXPECT_EQ(invoke("fit_popover", json{{"height", c.height}}.dump()).text, "null");
    const auto log = shell->log();
    EXPECT_EQ(
        std::vector<std::string>(log.begin() + static_cast<std::ptrdiff_t>(before), log.end()),
        c.log);
  }
  // Nothing can be read: nothing changes, and the answer is null all the same.
  window->fail = true;
  const std::size_t before = shell->log().size();
  EXPECT_EQ(invoke("fit_popover", R"({"height":300})").text, "null");
  EXPECT_EQ(shell->log().size(), before);
}

// A window placed above an icon in the lower half of its monitor keeps its bottom edge 6 pixels
// above the icon when the page fits its height after the placement (the page's first fit can come
// late on a busy machine); a window placed under the icon keeps its top edge.
TEST_F(CommandsTest, FitPopoverKeepsAWindowAboveTheIconAboveIt) {
  window->scale = 1;
  window->size = {360, 620};
  window->monitor = {{0, 0, 1280, 800}, {0, 0, 1280, 800}, 1};
  auto tray = std::make_shared<TrayRect>();
  shell->manage(tray);
  // The rectangle is written under its lock, which is released before the window is placed. The
  // window is marked hidden so that each call starts from a window not on show.
  auto show_under = [&](platform::PixelRect icon) {
    {
      std::lock_guard lock(tray->mutex);
      tray->rect = icon;
    }
    window->visible = false;
    show_main_window_under_icon(*shell);
  };
  auto fit = [&](double height) {
    EXPECT_EQ(invoke("fit_popover", json{{"height", height}}.dump()).text, "null");
    // The next fit works from the current height, and the fake does not apply the resize itself.
    // Without this line the bottom edge would be reckoned from the old height.
    window->size.height = static_cast<std::uint32_t>(height);  // the resize lands
  };

  show_under({1000, 700, 0, 0});
  // Centred on the icon: 1000 less half of 360 is 820. The bottom edge is at 694, so the top is
  // 694 less 620, or 74.
  EXPECT_EQ(window->position, std::pair(820, 74));  // 620 high, 6 above the icon
  fit(543);
  // The bottom stays at 694, and 694 less 543 is 151. The window's middle was at 384, above the
  // monitor's centre at 400, so the rule of the nearer edge alone would have kept the top at 74;
  // the placement over the icon has to decide.
  EXPECT_EQ(window->position, std::pair(820, 151));
  fit(700);  // taller than the room above the icon: held 6 inside the work area's top
  // With the bottom kept at 694 the top would be at -6, outside the work area.
  EXPECT_EQ(window->position, std::pair(820, 6));

  show_under({1000, 10, 0, 0});
  EXPECT_EQ(window->position, std::pair(820, 16));  // 6 under the icon
  fit(543);
  EXPECT_EQ(window->position, std::pair(820, 16));
}

// A connected phone, a phone never seen, a pending request with a name that is markup, and a
// found update.
TEST_F(CommandsTest, GoldenStatusReply) {
  // The connection belongs to a fresh link token. Connecting leaves `last_seen` as it was, so the
  // reply still shows the time two minutes before the fixed one.
  state->set_connection("a1b2c3d4e5f60718", kTransportWifi, state->new_link_token());
  state->add_pending("<img src=x onerror=alert(1)>");
  updates->set_found(UpdateRecord{.version = "0.2.0",
                                  .current_version = "0.1.0",
                                  .notes = "Faster pairing",
                                  .pub_date = std::nullopt,
                                  .platform_key = "",
                                  .url = "",
                                  .signature = ""});
  // Of the code's 300 seconds 287.6 are left, and the reply shows whole seconds rounded down: 287.
  clock.advance(std::chrono::milliseconds(12'400));
  const Answer answer = invoke("status");
  ASSERT_TRUE(answer.ok);
  // Compared as text, so the order of the members and the spelling of null count too. The markup
  // in the request's name goes out unchanged within its JSON string.
  EXPECT_EQ(
      answer.text,
      R"({"code":"123456","secs_left":287,"code_ttl":300,"enabled":true,"wifi_enabled":true,)"
      R"("ble_enabled":true,"apps_enabled":true,"ble_status":"starting","devices":[)"
      R"({"id":"a1b2c3d4e5f60718","name":"Ana's phone","connected":true,"via":"wifi",)"
      R"("last_seen":1699999880},)"
      R"({"id":"0011223344556677","name":"Old tablet","connected":false,"via":null,)"
      R"("last_seen":0}],)"
      R"("pending":[{"id":"0708090a0b0c","name":"<img src=x onerror=alert(1)>"}],)"
      R"("name":"Studio","ip":"192.168.1.20","port":47821,"os":"macos","net_status":"on",)"
      R"("version":"0.1.0","update":{"version":"0.2.0","notes":"Faster pairing",)"
      R"("installing":false},"input_allowed":true,"update_check":"idle","firewall_ok":true})");
}

// The snapshot form: the same values, members ordered by name at every level.
TEST_F(CommandsTest, SnapshotObjectOrdersMembersByName) {
  state->set_connection("a1b2c3d4e5f60718", kTransportBluetooth, state->new_link_token());
  state->add_pending("Pixel");
  updates->set_found(UpdateRecord{.version = "0.2.0",
                                  .current_version = "0.1.0",
                                  .notes = std::nullopt,
                                  .pub_date = std::nullopt,
                                  .platform_key = "",
                                  .url = "",
                                  .signature = ""});
  // Built directly from the shell and the sources, without a command, so that both written forms
  // below come from one status.
  auto status = build_status(*shell, services.status);
  ASSERT_TRUE(status);
  // This JSON type keeps an object's members sorted by name, which gives the order at every level.
  // The reply to the page has its own order, starting with `code`.
  const json snapshot = status_snapshot_object(*status);
  std::vector<std::string> names;
  for (const auto& [name, value] : snapshot.items()) {
    names.push_back(name);
  }
  EXPECT_THAT(names,
              testing::ElementsAre("apps_enabled", "ble_enabled", "ble_status", "code", "code_ttl",
                                   "devices", "enabled", "firewall_ok", "input_allowed", "ip",
                                   "name", "net_status", "os", "pending", "port", "secs_left",
                                   "update", "update_check", "version", "wifi_enabled"));
  EXPECT_EQ(snapshot["devices"][0].dump(),
            R"({"connected":true,"id":"a1b2c3d4e5f60718","last_seen":1699999880,)"
            R"("name":"Ana's phone","via":"bluetooth"})");
  // An update without notes keeps the member with a null value; it is not left out.
  EXPECT_EQ(snapshot["update"].dump(), R"({"installing":false,"notes":null,"version":"0.2.0"})");
  // Parsing drops the order of the reply's text, so this compares the values alone and keeps the
  // two forms from drifting apart.
  EXPECT_EQ(json::parse(status_reply_json(*status)), snapshot);
}

// The word depends on addresses, not on interface names: a private address on a tunnel counts as
// well.
TEST(StatusWords, NetStatusCountsEveryInterfaceButNotLoopback) {
  using List = std::vector<platform::InterfaceEntry>;
  EXPECT_EQ(net_status_word(List{}), "off");
  EXPECT_EQ(net_status_word(List{{"lo", {127, 0, 0, 1}}}), "off");
  EXPECT_EQ(net_status_word(List{{"utun3", {10, 8, 0, 2}}}), "on");
  EXPECT_EQ(net_status_word(List{{"en0", {172, 31, 255, 1}}}), "on");
  EXPECT_EQ(net_status_word(List{{"en0", {172, 32, 0, 1}}}), "off");
  EXPECT_EQ(net_status_word(List{{"en0", {192, 168, 0, 1}}}), "on");
  EXPECT_EQ(net_status_word(List{{"en0", {100, 64, 0, 1}}}), "off");
}

TEST(StatusWords, UpdateCheckShowsItsResultFor60Seconds) {
  const WallTime at{std::chrono::seconds(kNow)};
  using S = UpdateCheckState;
  // `later` is the number of seconds from the check's time to the moment of asking; a negative one
  // means the wall clock was set back in between.
  const auto word = [&](S state, std::optional<WallTime> when, int later) {
    return update_check_word(UpdateCheck{state, when}, at + std::chrono::seconds(later));
  };
  EXPECT_EQ(word(S::None, std::nullopt, 0), "idle");
  // A running check has no time limit: after an hour it is still shown as checking.
  EXPECT_EQ(word(S::Checking, at, 3600), "checking");
  EXPECT_EQ(word(S::Failed, at, 59), "failed");
  // The limit itself is outside: a result is shown for ages from 0 up to but not including 60
  // seconds.
  EXPECT_EQ(word(S::Failed, at, 60), "idle");
  EXPECT_EQ(word(S::Latest, at, 0), "latest");
  // A result dated in the future is not shown, so a clock set back cannot keep an old result on
  // the page.
  EXPECT_EQ(word(S::Latest, at, -1), "idle");
}

}  // namespace
}  // namespace tavrinel
