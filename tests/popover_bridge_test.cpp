// The popover bridge on the fake shell and a fake popover module: each event's effect on the
// pairing state, the queue and the shell, exactly one snapshot delivered before the callback
// returns, the snapshot text in byte order read back by the popover's own decoder, the login-item
// cache and the order of delivery.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "platform/shell/fake_shell.h"
#include "popover/snapshot.h"
#include "src/accessibility.h"
#include "src/fallback_tray.h"
#include "src/pairing.h"
#include "src/popover_bridge.h"
#include "src/runtime/runtime.h"
#include "src/shell_config.h"
#include "src/startup.h"
#include "src/status.h"
#include "tests/pairing_test_dir.h"

namespace tavrinel {
namespace {

using namespace std::chrono_literals;
using nlohmann::ordered_json;
using ::testing::ElementsAre;

// Has no lock, so it suits tests in which pushes run on the test's own thread. World arranges that
// by running spawned tasks inside the call. The counters keep growing across tests because one
// instance is shared, so tests compare against a value read at their start.
class RecordingPopover final : public PopoverModule {
 public:
  bool init(EventCallback, std::span<const std::uint8_t>) override { return true; }
  // Stores a copy of the text, so a test can still read it after the caller's buffer is gone.
  void update(const char* snapshot) override { updates.emplace_back(snapshot); }
  void show() override { ++shown; }
  bool notify(const char*, const char*, const char*) override { return false; }
  void withdraw_notification(const char*) override {}
  bool login_item_enabled() override {
    ++login_item_asked;
    return login_item;
  }
  // Records the request but leaves login_item alone: the value a later snapshot reports is
  // whatever the test has set, not what was asked for here.
  bool login_item_set(bool on) override {
    login_item_set_to.push_back(on);
    return false;
  }
  std::vector<std::string> updates;
  int shown = 0;
  int login_item_asked = 0;
  bool login_item = true;
  std::vector<bool> login_item_set_to;
};

class AccessibilityRecorder final : public platform::AccessibilityPlatform {
 public:
  // Counting the questions is how a test tells an answer from the Accessibility cache from a fresh
  // one: a cached answer leaves asked unchanged.
  bool is_trusted() override {
    ++asked;
    return true;
  }
  void prompt() override { ++prompts; }
  void open_settings(std::string_view address) override { opened.emplace_back(address); }
  int asked = 0;
  int prompts = 0;
  std::vector<std::string> opened;
};

// The status record in its own field order, as the command `status` writes it.
ordered_json status_record(AppState& state, const ServerInfo& info) {
  const PairingStatus pairing = state.status();
  // Starting from array() makes an empty list come out as []. A default-constructed value would
  // stay null if no row were added.
  ordered_json devices = ordered_json::array();
  for (const auto& row : pairing.devices) {
    // A list of pairs that each begin with a string becomes a JSON object. A device without a via
    // gets an explicit null, so the member is present in each row.
    devices.push_back({{"id", row.id},
                       {"name", row.name},
                       {"connected", row.connected},
                       {"via", row.via ? ordered_json(*row.via) : ordered_json()},
                       {"last_seen", row.last_seen}});
  }
  ordered_json pending = ordered_json::array();
  for (const auto& row : pairing.pending) {
    pending.push_back({{"id", row.id}, {"name", row.name}});
  }
  // Only name and port come from info; ip and the update fields are fixed values. The update has
  // null notes and no "error" member.
  return {{"code", pairing.code},
          {"secs_left", pairing.secs_left},
          {"code_ttl", 300},
          {"enabled", pairing.enabled},
          {"wifi_enabled", pairing.wifi_enabled},
          {"ble_enabled", pairing.ble_enabled},
          {"apps_enabled", pairing.apps_enabled},
          {"ble_status", ble_status_word(pairing.ble_status)},
          {"devices", devices},
          {"pending", pending},
          {"name", info.name},
          {"ip", "192.168.1.20"},
          {"port", info.port},
          {"os", "macos"},
          {"net_status", "on"},
          {"version", "1.0.0"},
          {"update", {{"version", "1.1.0"}, {"notes", nullptr}, {"installing", false}}},
          {"input_allowed", true},
          {"update_check", "idle"},
          {"firewall_ok", true}};
}

// One shell for the whole process: the popover-mode cell is written once and never cleared.
struct World {
  // The members below are initialised before this body runs, so shell, popover, access and dir are
  // ready here. The constructor does not switch popover mode on; the fixture does that, which
  // leaves room for a test of the time before it.
  World() {
    install_accessibility(std::make_shared<Accessibility>(access));
    shell->add_window("main");
    state = std::make_shared<AppState>(dir.path() / "devices.v2.json", std::vector<Device>{});
    shell->manage(state);
    shell->manage(std::make_shared<ServerInfo>(ServerInfo{"Anna\u2019s Desk", "10.0.0.2"}));
    // The sender goes to the shell and the receiver stays in World, so a test can read what the
    // "bluetooth" event put into the channel.
    auto [sender, receiver] = rt::channel<bool>(kBleControlCapacity);
    ble = std::make_unique<rt::Receiver<bool>>(std::move(receiver));
    shell->manage(std::make_shared<BleControl>(BleControl{std::move(sender)}));
    auto hooks = std::make_shared<PopoverBridge>();
    hooks->popover = popover;
    // Stands in for the real status source. The call is counted even when it returns nothing.
    // Converting the ordered record to nlohmann::json sorts its keys, so tests of the key order
    // call snapshot_text directly instead of going through this hook.
    hooks->status = [this](platform::Shell& app) -> std::optional<nlohmann::json> {
      ++status_reads;
      if (starting) {
        return std::nullopt;
      }
      auto record = status_record(*state, app.state<ServerInfo>());
      if (on_status) {
        // Runs after the record is built but before it is returned, which lets a test act between
        // reading the state and delivering it. The exchange empties on_status before the call;
        // otherwise a push made inside it would enter this hook again and recurse without end.
        std::exchange(on_status, nullptr)();
      }
      return record;
    };
    // Runs the task to its end on the calling thread, so the effect of an asynchronous event such
    // as "update" can be checked as soon as on_popover_event returns.
    hooks->spawn = [this](rt::Task<void> task) { runtime.block_on(std::move(task)); };
    hooks->set_wifi = [this](platform::Shell&, bool on) { wifi.push_back(on); };
    hooks->check_updates_now = [this] { log.push_back("check now"); };
    hooks->check_updates_if_stale = [this] { log.push_back("check if stale"); };
    // A coroutine lambda keeps its captures in the closure, not in the coroutine frame. The
    // closure must therefore outlive the task; it does, because the bridge holding it is managed
    // by the shell.
    hooks->install_stored_update = [this]() -> rt::Task<void> {
      log.push_back("install");
      co_return;
    };
    hooks->now = [this] { return now; };
    shell->manage(hooks);
  }

  testing::TestDir dir;
  rt::Runtime runtime;
  std::shared_ptr<AccessibilityRecorder> access = std::make_shared<AccessibilityRecorder>();
  std::shared_ptr<platform::FakeShell> shell =
      std::make_shared<platform::FakeShell>(helper_shell_config());
  std::shared_ptr<RecordingPopover> popover = std::make_shared<RecordingPopover>();
  std::shared_ptr<AppState> state;
  std::unique_ptr<rt::Receiver<bool>> ble;
  std::vector<bool> wifi;
  std::vector<std::string> log;
  int status_reads = 0;
  bool starting = false;
  std::function<void()> on_status;
  // Moved by hand, so cache ages are exact and no test has to sleep. The hour of head start keeps
  // the value above the clock's zero when a test steps back 10 minutes.
  std::chrono::steady_clock::time_point now = std::chrono::steady_clock::time_point{} + 1h;
};

// Built on the first call and never deleted, so the shell, state and popover last until the
// process ends. Tests inherit what earlier ones left behind: they put changed switches back, and
// mostly check differences instead of totals.
World& world() {
  static World* w = new World;
  return *w;
}

// Runs one event and gives the number of snapshots delivered during the call.
std::size_t deliveries(const std::string& event) {
  // The difference counts only snapshots that arrive before on_popover_event returns; one
  // delivered later would be missed, which is what makes this a check of synchronous delivery.
  auto& updates = world().popover->updates;
  const std::size_t before = updates.size();
  on_popover_event(event.c_str());
  return updates.size() - before;
}

// Before start-up has established popover mode, the callback changes nothing and sends nothing.
// (First in this file: every later test runs in popover mode.)
TEST(PopoverBridge, AnEventBeforePopoverModeDoesNothing) {
  // Building the World registers the bridge without setting the popover app, so the event has a
  // working bridge it could reach. The zero status_reads shows that it stops before any state is
  // read.
  auto& w = world();
  ASSERT_FALSE(popover_app());
  EXPECT_EQ(deliveries(R"({"a":"enabled","on":false})"), 0u);
  EXPECT_TRUE(w.state->enabled());
  EXPECT_EQ(w.status_reads, 0);
}

class PopoverBridgeTest : public ::testing::Test {
 protected:
  // Runs before each test of this fixture. Emptying the login-item cache makes the first push of a
  // test ask the popover again, so an answer left by an earlier test cannot decide the result.
  PopoverBridgeTest() : w_(world()) {
    set_popover_app(w_.shell);
    reset_autostart_cache();
  }
  World& w_;
};

TEST_F(PopoverBridgeTest, EachEventActsAndDeliversExactlyOneSnapshotBeforeReturning) {
  // These give the "answer" and "remove" events something real to act on. The code is read
  // beforehand so that "new_code" can be compared with it.
  auto [request, answer] = w_.state->add_pending("Kitchen tablet");
  const Device phone = w_.state->add_device("Old phone", std::string(44, 'A'));
  const std::string code = w_.state->current_code();
  struct Case {
    std::string event;
    std::function<void()> check;
  };
  // The order matters, since each case starts from the state the previous ones left. A missing
  // "on" counts as off: {"a":"wifi"} passes false to set_wifi. A "remove" without an id removes
  // nothing, and an "answer" without a verdict refuses. An unknown action, a non-string action and
  // even an array have no effect, yet as valid JSON they still earn one snapshot.
  const std::vector<Case> cases = {
      {R"({"a":"enabled","on":false})", [&] { EXPECT_FALSE(w_.state->enabled()); }},
      {R"({"a":"enabled","on":"yes"})", [&] { EXPECT_FALSE(w_.state->enabled()); }},
      {R"({"on":true,"a":"enabled"})", [&] { EXPECT_TRUE(w_.state->enabled()); }},
      {R"({"a":"wifi"})", [&] { EXPECT_THAT(w_.wifi, ElementsAre(false)); }},
      {R"({"a":"bluetooth","on":true})", [&] { EXPECT_EQ(w_.ble->try_receive(), true); }},
      {R"({"a":"apps","on":false})", [&] { EXPECT_FALSE(w_.state->apps_enabled()); }},
      {R"({"a":"autostart","on":true})",
       [&] { EXPECT_THAT(w_.popover->login_item_set_to, ElementsAre(true)); }},
      {R"({"a":"new_code"})", [&] { EXPECT_NE(w_.state->current_code(), code); }},
      {R"({"a":"remove"})", [&] { EXPECT_TRUE(w_.state->has_device(phone.id)); }},
      {R"({"a":"remove","id":")" + phone.id + "\"}",
       [&] { EXPECT_FALSE(w_.state->has_device(phone.id)); }},
      {R"({"a":"answer","id":")" + request + "\"}",
       [&] {
         // The waiting side receives a refusal, and the request leaves the pending list as well,
         // so it cannot be answered twice.
         EXPECT_EQ(answer.try_receive(), false);
         EXPECT_FALSE(w_.state->pending_name(request));
       }},
      {R"({"a":"update"})", [&] { EXPECT_THAT(w_.log, ElementsAre("install")); }},
      {R"({"a":"check_updates"})", [&] { EXPECT_EQ(w_.log.back(), "check now"); }},
      {R"({"a":"opened"})", [&] { EXPECT_EQ(w_.log.back(), "check if stale"); }},
      {R"({"a":"accessibility"})",
       [&] {
         EXPECT_EQ(w_.access->prompts, 1);
         EXPECT_THAT(w_.access->opened, ElementsAre(std::string(kAccessibilitySettings)));
       }},
      {R"({"a":"bluetooth_settings"})",
       [&] { EXPECT_EQ(w_.access->opened.back(), std::string(kBluetoothSettings)); }},
      {R"({"a":"no such action"})", [] {}},
      {R"({"a":7})", [] {}},
      {R"([1,2])", [] {}},
      {R"({"a":"quit"})", [&] { EXPECT_EQ(w_.shell->exit_status, 0); }},
  };
  // Each check runs straight after its event, before the next one changes the state. After the
  // loop, updates.back() belongs to the final event, "quit"; apps_enabled is still off there
  // because no case after "apps" turns it on again.
  for (const Case& c : cases) {
    EXPECT_EQ(deliveries(c.event), 1u) << c.event;
    c.check();
    ASSERT_TRUE(popover::decode_snapshot(w_.popover->updates.back())) << c.event;
  }
  // The snapshot after "apps" already shows the switch off.
  EXPECT_FALSE(popover::decode_snapshot(w_.popover->updates.back())->apps_enabled.value());
}

TEST_F(PopoverBridgeTest, TextThatIsNotStrictJsonIsIgnoredWithoutASnapshot) {
  const int reads = w_.status_reads;
  const Device phone = w_.state->add_device("Kept phone", std::string(44, 'B'));
  // Behind the byte order mark stands a complete "remove" for a real device. nlohmann's parser
  // skips such a mark by itself, so without a separate refusal the phone would be gone, which the
  // has_device check below would show.
  const std::string bom_remove = "\xEF\xBB\xBF{\"a\":\"remove\",\"id\":\"" + phone.id + "\"}";
  // The texts cover an empty string, objects cut short and broken UTF-8: 0xff never occurs in
  // UTF-8, and 0xc3 needs a continuation byte from 0x80 to 0xbf, which 0x28 is not.
  for (const std::string& text :
       {std::string(""), std::string("{"), std::string("{\"a\":\"quit\""),
        std::string("{\"a\":\"\xff\"}"), std::string("\xc3\x28"), bom_remove}) {
    EXPECT_EQ(deliveries(text), 0u) << text;
  }
  EXPECT_TRUE(w_.state->has_device(phone.id));
  const std::size_t before = w_.popover->updates.size();
  // Null is passed directly because deliveries() takes a std::string, which cannot carry a null
  // pointer.
  on_popover_event(nullptr);
  EXPECT_EQ(w_.popover->updates.size(), before);
  EXPECT_EQ(w_.status_reads, reads);
}

TEST_F(PopoverBridgeTest, NoSnapshotWhileTheStatusRecordIsUnavailable) {
  // The status hook now returns nothing, as during start-up, so there is no record to build a
  // snapshot from. The flag must be cleared again below because later tests share this World.
  w_.starting = true;
  EXPECT_EQ(deliveries(R"({"a":"new_code"})"), 0u);
  w_.starting = false;
}

TEST_F(PopoverBridgeTest, TheSnapshotIsCompactWithEveryObjectInByteOrder) {
  // The members are deliberately out of byte order, at the top level and inside devices and
  // update, so the expected text can only result from sorting at each depth.
  const ordered_json status = {
      {"code", "K7QW2M"},
      {"secs_left", 288},
      {"code_ttl", 300},
      {"enabled", true},
      {"wifi_enabled", true},
      {"ble_enabled", false},
      {"apps_enabled", true},
      {"ble_status", "off"},
      {"devices",
       {{{"id", "00112233aabbccdd"},
         {"name", "Pixel"},
         {"connected", true},
         {"via", "bluetooth"},
         {"last_seen", 1700000000}}}},
      {"pending", {{{"id", "a1b2c3d4e5f6"}, {"name", "Tab"}}}},
      {"name", "Desk"},
      {"ip", "10.0.0.2"},
      {"port", 47821},
      {"os", "macos"},
      {"net_status", "on"},
      {"version", "1.0.0"},
      {"update", {{"version", "1.1.0"}, {"notes", "Fixes"}, {"installing", true}}},
      {"input_allowed", false},
      {"update_check", "latest"},
      {"firewall_ok", true}};
  // The two extra arguments become "autostart" and "pair_link", which are sorted in among the
  // record's own members. "pair_link" lands between "os" and "pending", and "update" precedes
  // "update_check" because a prefix sorts before the longer name.
  const std::string text = snapshot_text(status, true, "https://example.org/p#abc");
  EXPECT_EQ(
      text,
      R"({"apps_enabled":true,"autostart":true,"ble_enabled":false,"ble_status":"off",)"
      R"("code":"K7QW2M","code_ttl":300,"devices":[{"connected":true,)"
      R"("id":"00112233aabbccdd","last_seen":1700000000,"name":"Pixel","via":"bluetooth"}],)"
      R"("enabled":true,"firewall_ok":true,"input_allowed":false,"ip":"10.0.0.2",)"
      R"("name":"Desk","net_status":"on","os":"macos","pair_link":"https://example.org/p#abc",)"
      R"("pending":[{"id":"a1b2c3d4e5f6","name":"Tab"}],"port":47821,"secs_left":288,)"
      R"("update":{"installing":true,"notes":"Fixes","version":"1.1.0"},)"
      R"("update_check":"latest","version":"1.0.0","wifi_enabled":true})");

  const auto decoded = popover::decode_snapshot(text);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->code, "K7QW2M");
  EXPECT_EQ(decoded->secs_left, 288);
  EXPECT_EQ(decoded->port, 47821);
  EXPECT_TRUE(decoded->autostart);
  EXPECT_EQ(decoded->pair_link, "https://example.org/p#abc");
  EXPECT_THAT(decoded->devices, ElementsAre(popover::Device{"00112233aabbccdd", "Pixel", true,
                                                            "bluetooth", 1700000000}));
  EXPECT_THAT(decoded->pending, ElementsAre(popover::Pending{"a1b2c3d4e5f6", "Tab"}));
  // The record has no "error" member in its update, and the decoder reports that as an empty
  // optional instead of failing.
  EXPECT_EQ(decoded->update, (popover::Update{"1.1.0", true, std::nullopt}));
  EXPECT_EQ(decoded->input_allowed, false);
  EXPECT_EQ(decoded->update_check, "latest");
}

// Member names of an object in the order the text writes them.
std::vector<std::string> keys_in_text_order(const ordered_json& object) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : object.items()) {
    keys.push_back(key);
  }
  return keys;
}

TEST_F(PopoverBridgeTest, TheStatusRecordsSnapshotObjectDecodesInThePopover) {
  // Fields not set here keep the defaults of Status, and the test relies on some of them: code_ttl
  // is expected to be 300 and apps_enabled true after decoding.
  Status status;
  status.code = "K7QW2M";
  status.secs_left = 12;
  status.ble_enabled = false;
  status.ble_status = "unavailable";
  // The second row holds the awkward values: quotes in the name that must be escaped and restored,
  // no via, and a last_seen of zero.
  status.devices = {{"00112233aabbccdd", "Pixel", true, "wifi", 1700000000},
                    {"8899aabbccddeeff", "Old \"phone\"", false, std::nullopt, 0}};
  status.pending = {{"a1b2c3d4e5f6", "Tab"}};
  status.name = "Anna’s Desk";
  status.ip = "192.168.1.20";
  status.port = 47821;
  status.net_status = "on";
  status.version = "1.0.0";
  // There are no notes but there is an error, the reverse of the previous test. The "notes" key is
  // still expected in the text, and the error must reach the popover's decoder.
  status.update = UpdateInfo{"1.1.0", std::nullopt, false, "the folder is not one"};
  status.input_allowed = true;
  status.update_check = "idle";
  const std::string text =
      snapshot_text(status_snapshot_object(status), false, "https://example.org/p#x");

  const auto written = ordered_json::parse(text);
  EXPECT_THAT(keys_in_text_order(written),
              ElementsAre("apps_enabled", "autostart", "ble_enabled", "ble_status", "code",
                          "code_ttl", "devices", "enabled", "firewall_ok", "input_allowed", "ip",
                          "name", "net_status", "os", "pair_link", "pending", "port", "secs_left",
                          "update", "update_check", "version", "wifi_enabled"));
  // Row 1 is the device without a via, so this also checks that the key is written when it has no
  // value.
  EXPECT_THAT(keys_in_text_order(written["devices"][1]),
              ElementsAre("connected", "id", "last_seen", "name", "via"));
  EXPECT_THAT(keys_in_text_order(written["update"]),
              ElementsAre("error", "installing", "notes", "version"));

  const auto decoded = popover::decode_snapshot(text);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->name, "Anna’s Desk");
  EXPECT_EQ(decoded->code_ttl, 300);
  EXPECT_EQ(decoded->ble_status, "unavailable");
  EXPECT_FALSE(decoded->autostart);
  EXPECT_THAT(
      decoded->devices,
      ElementsAre(popover::Device{"00112233aabbccdd", "Pixel", true, "wifi", 1700000000},
                  popover::Device{"8899aabbccddeeff", "Old \"phone\"", false, std::nullopt, 0}));
  EXPECT_EQ(decoded->update, (popover::Update{"1.1.0", false, "the folder is not one"}));
  EXPECT_EQ(decoded->apps_enabled, true);
  EXPECT_EQ(decoded->update_check, "idle");
}

TEST_F(PopoverBridgeTest, ThePushedSnapshotCarriesTheLoginItemAndThePairingLink) {
  // The push sees this at once because the fixture has just emptied the cache. It is set back to
  // true at the end for the tests that follow.
  w_.popover->login_item = false;
  push_snapshot(*w_.shell);
  const auto snapshot = nlohmann::json::parse(w_.popover->updates.back());
  EXPECT_EQ(snapshot["autostart"], false);
  EXPECT_THAT(snapshot["pair_link"].get<std::string>(), ::testing::HasSubstr("/p#"));
  EXPECT_EQ(snapshot["name"], "Anna\u2019s Desk");
  // The status record has 20 members; autostart and pair_link make 22. A member added to the
  // record changes this number too.
  EXPECT_EQ(snapshot.size(), 22u);
  EXPECT_TRUE(popover::decode_snapshot(w_.popover->updates.back()));
  w_.popover->login_item = true;
}

TEST_F(PopoverBridgeTest, TheLoginItemAnswerIsReusedFor29sAndAskedAgainAt30s) {
  // The steps below bring the age of the answer to 29 s, 29.999 s and exactly 30 s. Only the last
  // asks again, so an answer is reused while it is younger than 30 s and the limit itself counts
  // as expired.
  const int asked = w_.popover->login_item_asked;
  auto asks = [&] { return w_.popover->login_item_asked - asked; };
  push_snapshot(*w_.shell);
  EXPECT_EQ(asks(), 1);
  w_.now += 29s;
  push_snapshot(*w_.shell);
  EXPECT_EQ(asks(), 1);
  w_.now += 999ms;
  push_snapshot(*w_.shell);
  EXPECT_EQ(asks(), 1);
  w_.now += 1ms;
  push_snapshot(*w_.shell);
  EXPECT_EQ(asks(), 2);
  w_.now -= 10min;  // a clock read before the question still reuses the answer
  push_snapshot(*w_.shell);
  EXPECT_EQ(asks(), 2);
  // "autostart", "opened" and showing the popover each make the next push ask at once.
  for (const char* event : {R"({"a":"autostart","on":false})", R"({"a":"opened"})"}) {
    // The clock has not moved since the last reuse, so a further question can only come from the
    // cache having been emptied. Exactly one more is expected per event.
    const int before = asks();
    EXPECT_EQ(deliveries(event), 1u);
    EXPECT_EQ(asks(), before + 1) << event;
  }
  const int before = asks();
  show_popover_on_main(*w_.shell);
  EXPECT_EQ(asks(), before + 1);
}

TEST_F(PopoverBridgeTest, ShowingInPopoverModeShowsThePopoverAndPushesOnce) {
  const std::size_t updates = w_.popover->updates.size();
  const int shown = w_.popover->shown;
  const int asked = w_.access->asked;
  // Fills the Accessibility cache before the popover is shown. If showing did not empty it, the
  // second call below would reuse this answer and asked would rise by one instead of two. World's
  // status hook writes input_allowed as a fixed value, so it adds no question of its own.
  accessibility().accessibility_granted();
  show_popover_on_main(*w_.shell);
  EXPECT_EQ(w_.popover->shown, shown + 1);
  EXPECT_EQ(w_.popover->updates.size(), updates + 1);
  // The Accessibility cache was emptied first, so the snapshot's status asks the system again.
  accessibility().accessibility_granted();
  EXPECT_EQ(w_.access->asked, asked + 2);
  // In popover mode the main window has to stay hidden; only the popover is brought up.
  EXPECT_FALSE(w_.shell->window("main")->is_visible().value());
}

TEST_F(PopoverBridgeTest, ASnapshotOverTakenByANewerOneIsDropped) {
  // The first push reads its state; before it is delivered, a second push reads newer state and
  // is delivered. The first then arrives late and must not replace the newer picture.
  const std::size_t updates = w_.popover->updates.size();
  // Called from the status hook once the outer push has its record with enabled true. The inner
  // push reads enabled false and is delivered first; the outer one then returns with the older
  // record. One update in total, showing false, proves that the older one was discarded.
  w_.on_status = [&] {
    w_.state->set_enabled(false);
    push_snapshot(*w_.shell);
  };
  w_.state->set_enabled(true);
  push_snapshot(*w_.shell);
  ASSERT_EQ(w_.popover->updates.size(), updates + 1);
  EXPECT_FALSE(popover::decode_snapshot(w_.popover->updates.back())->enabled);
  w_.state->set_enabled(true);
}

// Only counts the request to show the popover. Since nothing is really shown, a log entry in the
// tray test must come from the click handling itself.
class CountingHandle final : public AppHandle {
 public:
  std::string version() const override { return "1.0.0"; }
  void show_popover() override { ++shown; }
  void notify_pair_request(std::string_view, std::string_view) override {}
  void withdraw_pair_request(std::string_view) override {}
  int shown = 0;
};

TEST_F(PopoverBridgeTest, ALeftClickOnTheIconChecksForAStaleUpdate) {
  w_.shell->manage(std::make_shared<TrayRect>());
  CountingHandle handle;
  using Kind = platform::TrayEvent::Kind;
  // The log is shared with the earlier tests, so it must be empty before the clicks are judged.
  w_.log.clear();
  // Neither a right click nor a left click whose third value is false may start a check; only the
  // left click with true does.
  on_tray_event(*w_.shell, handle, {Kind::Click, platform::TrayButton::Right, true, {}});
  on_tray_event(*w_.shell, handle, {Kind::Click, platform::TrayButton::Left, false, {}});
  EXPECT_TRUE(w_.log.empty());
  on_tray_event(*w_.shell, handle, {Kind::Click, platform::TrayButton::Left, true, {}});
  EXPECT_EQ(handle.shown, 1);
  EXPECT_THAT(w_.log, ElementsAre("check if stale"));
}

// A popover module that the run time's workers may call while the test reads it.
class SharedPopover final : public PopoverModule {
 public:
  bool init(EventCallback, std::span<const std::uint8_t>) override { return true; }
  // The text is added under the mutex and the waiter is woken afterwards, so the test never sees a
  // half-written vector.
  void update(const char* snapshot) override {
    std::lock_guard lock(mutex);
    updates.emplace_back(snapshot);
    changed.notify_all();
  }
  void show() override {}
  bool notify(const char*, const char*, const char*) override { return false; }
  void withdraw_notification(const char*) override {}
  bool login_item_enabled() override { return false; }
  bool login_item_set(bool) override { return false; }
  // Guards updates. The test must hold it too whenever it reads the vector while the runtime is
  // running.
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> updates;
};

TEST(PopoverRefreshLoop, PushesAtOnceAndThenAgainAfterAPause) {
  // Uses a shell and a bridge of its own instead of World, whose popover has no lock and would not
  // bear calls from worker threads.
  auto shell = std::make_shared<platform::FakeShell>(helper_shell_config());
  auto popover = std::make_shared<SharedPopover>();
  auto bridge = std::make_shared<PopoverBridge>();
  bridge->popover = popover;
  bridge->status = [](platform::Shell&) -> std::optional<nlohmann::json> {
    return nlohmann::json{{"code", "K7QW2M"}};
  };
  shell->manage(bridge);
  {
    // Declared after the shell and the popover and inside its own block, so it is destroyed while
    // the objects its task uses still exist.
    rt::Runtime runtime;
    runtime.spawn(popover_refresh_loop(shell));
    std::unique_lock lock(popover->mutex);
    // The 30 s is only an upper limit; the wait ends with the second snapshot. The predicate also
    // covers snapshots that arrived before the wait began, and wake-ups without a new one.
    ASSERT_TRUE(popover->changed.wait_for(lock, 30s, [&] { return popover->updates.size() >= 2; }));
    EXPECT_EQ(nlohmann::json::parse(popover->updates[0])["code"], "K7QW2M");
    // Must come before stop(): a worker inside update() needs this mutex to finish, and a stop
    // that waits for that worker would hang if the test still held it.
    lock.unlock();
    runtime.stop();
  }
}

}  // namespace
}  // namespace tavrinel
