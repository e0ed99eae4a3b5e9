// The C interface's rules over fakes of every service: the system version gate, the controller's
// life, snapshots reaching the model, the login item in each status, the notification's checks,
// and a notification click showing the popover.

#include "popover/module.h"
#include "platform/bundle_info/fake_bundle_info.h"
#include "platform/login_item/fake_login_item.h"
#include "platform/notifications/fake_notification_center.h"
#include "platform/os_version/fake_os_version.h"
#include "popover/events.h"
#include "popover/tavrinel_popover.h"
#include "tests/popover/recording_face.h"

#include <glib.h>
#include <gtest/gtest.h>

namespace tavrinel::popover {
namespace {

using platform::LoginItemStatus;

// One JSON object split over adjacent raw literals, which the compiler joins without adding
// anything, so each part must carry its own commas. Tests edit it by searching for `Studio` and
// for `"port":47821,`; a change to that spelling breaks their `find` calls.
constexpr const char* kSnapshot =
    R"({"apps_enabled":true,"autostart":false,"ble_enabled":true,"ble_status":"on",)"
    R"("code":"7HQ2ZP","code_ttl":300,"devices":[],"enabled":true,"firewall_ok":true,)"
    R"("input_allowed":true,"ip":"10.0.0.7","name":"Studio","net_status":"on","os":"macos",)"
    R"("pair_link":"https://tavrinel.example/tavrinel/p#A","pending":[],"port":47821,)"
    R"("secs_left":287,"update":null,"update_check":"idle","version":"1.9.3","wifi_enabled":true})";

// The C callback is a bare function pointer with only the event text as argument, so what it hears
// has to land in a global. `SetUp` empties it, since it outlives the fixture.
std::vector<std::string> g_events;
void record_event(const char* event) {
  g_events.emplace_back(event);
}
// A second sink, so that after a second init a test can tell which of the two callbacks was
// called.
std::vector<std::string> g_other_events;
void record_other_event(const char* event) {
  g_other_events.emplace_back(event);
}

class Module : public ::testing::Test {
 protected:
  void SetUp() override {
    g_events.clear();
    g_other_events.clear();
    // The module's state belongs to the process and not to the fixture, so it is dropped on both
    // sides of a test: here before the fakes go in, and in `TearDown` before the fixture's own
    // references to them go.
    reset_module();
    use(13);
  }
  void TearDown() override { reset_module(); }

  // Sets the major version and hands the module the fixture's current fakes. They are shared
  // pointers, so a test can go on steering a fake after this call, but a test that puts a new
  // object in a field must call this again for the module to see it.
  void use(int major) {
    os->set({major, 0, 0});
    use_services({os, login, notifications, bundle, recording_faces(faces)});
  }

  // Needs a successful init first, as `shared_popover()` is null without one. Fetch the model anew
  // after a second init instead of holding the reference: the controller that owned it has been
  // replaced.
  Model& model() { return shared_popover()->model(); }

  std::shared_ptr<platform::FakeOsVersionSource> os =
      std::make_shared<platform::FakeOsVersionSource>(platform::OsVersion{13, 0, 0});
  std::shared_ptr<platform::FakeLoginItemService> login =
      std::make_shared<platform::FakeLoginItemService>();
  std::shared_ptr<platform::FakeNotificationCenter> notifications =
      std::make_shared<platform::FakeNotificationCenter>();
  std::shared_ptr<platform::FakeBundleInfoSource> bundle =
      std::make_shared<platform::FakeBundleInfoSource>(
          platform::BundleInfo{true, "com.wobrane.tavrinel.helper"});
  std::shared_ptr<FaceLog> faces = std::make_shared<FaceLog>();
};

TEST_F(Module, BelowThirteenNothingIsKept) {
  use(12);
  EXPECT_FALSE(tavrinel_popover_init(record_event, nullptr, 0));
  EXPECT_EQ(shared_popover(), nullptr);
  EXPECT_EQ(faces->made, 0);
  send_event(PlainAction::Opened);  // no callback was stored
  EXPECT_TRUE(g_events.empty());
  tavrinel_popover_update(kSnapshot);
  tavrinel_popover_show();
  tavrinel_popover_toggle();
  tavrinel_popover_hide();
  EXPECT_EQ(faces->made, 0);
  // The fake itself now says enabled, so the false below can only come from the version gate. The
  // empty call list then shows that the gate answers before the service is asked to register
  // anything.
  login->set_status(LoginItemStatus::Enabled);
  EXPECT_FALSE(tavrinel_login_item_enabled());
  EXPECT_FALSE(tavrinel_login_item_set(true));
  EXPECT_TRUE(login->calls().empty());
  // The notification works on every system.
  EXPECT_TRUE(tavrinel_notify("Pixel wants to pair", "body"));
  EXPECT_EQ(notifications->posted().size(), 1u);
}

TEST_F(Module, BeforeInitUpdateAndShowDoNothing) {
  tavrinel_popover_update(kSnapshot);
  tavrinel_popover_show();
  tavrinel_popover_toggle();
  tavrinel_popover_hide();
  EXPECT_EQ(shared_popover(), nullptr);
  EXPECT_EQ(faces->made, 0);
}

TEST_F(Module, InitKeepsCallbackAndSnapshotsReachTheModel) {
  ASSERT_TRUE(tavrinel_popover_init(record_event, nullptr, 0));
  ASSERT_NE(shared_popover(), nullptr);
  EXPECT_EQ(faces->made, 1);
  EXPECT_TRUE(faces->last_icon.empty());
  send_switch_event(SwitchAction::Wifi, false);
  EXPECT_EQ(g_events, (std::vector<std::string>{R"({"a":"wifi","on":false})"}));

  EXPECT_FALSE(model().s().has_value());
  tavrinel_popover_update(kSnapshot);
  ASSERT_TRUE(model().s().has_value());
  EXPECT_EQ(model().s()->name, "Studio");
  EXPECT_TRUE(model().qr().has_value());

  // Refused texts keep the last good snapshot.
  std::string without_port = kSnapshot;
  // 13 is the length of `"port":47821,` with its comma: 6 for the quoted name, 1 for the colon, 5
  // digits and 1 comma. Taking the comma too leaves valid JSON, so the text is refused for the
  // missing member and not for its syntax.
  without_port.replace(without_port.find(R"("port":47821,)"), 13, "");
  std::string renamed = kSnapshot;
  renamed.replace(renamed.find("Studio"), 6, "Office");
  // The last of the three is the renamed snapshot without its closing brace. Had any of it been
  // applied, the name would read `Office`.
  for (const std::string& bad :
       {std::string("not json"), without_port, renamed.substr(0, renamed.size() - 1)}) {
    tavrinel_popover_update(bad.c_str());
    EXPECT_EQ(model().s()->name, "Studio");
  }
  tavrinel_popover_update(nullptr);
  // A good text after the refused ones and the null still gets through, so a refusal does not stop
  // later updates.
  tavrinel_popover_update(renamed.c_str());
  EXPECT_EQ(model().s()->name, "Office");

  // Bytes that are not UTF-8 are read with U+FFFD in their place.
  std::string bad_bytes = kSnapshot;
  // The byte 0xff occurs nowhere in valid UTF-8. The name becomes `St` plus that byte, and one
  // replacement character is expected for it.
  bad_bytes.replace(bad_bytes.find("Studio"), 6, "St\xff");
  tavrinel_popover_update(bad_bytes.c_str());
  EXPECT_EQ(model().s()->name, "St\uFFFD");

  tavrinel_popover_show();
  tavrinel_popover_toggle();
  tavrinel_popover_hide();
  EXPECT_EQ(faces->shows, 1);
  EXPECT_EQ(faces->toggles, 1);
  EXPECT_EQ(faces->hides, 1);
}

TEST_F(Module, SecondInitReplacesControllerAndCallback) {
  ASSERT_TRUE(tavrinel_popover_init(record_event, nullptr, 0));
  tavrinel_popover_update(kSnapshot);
  EXPECT_EQ(faces->last_system, (platform::OsVersion{13, 0, 0}));
  // Each face is made with the system version of its own start, which chooses its looks.
  os->set(platform::OsVersion{26, 1, 0});
  // A null icon with a negative length is accepted like one with length 0.
  ASSERT_TRUE(tavrinel_popover_init(record_other_event, nullptr, -5));
  EXPECT_EQ(faces->last_system, (platform::OsVersion{26, 1, 0}));
  EXPECT_EQ(faces->made, 2);
  EXPECT_EQ(faces->alive, 1);  // the first controller went with its status item
  // The new controller starts with an empty model; the snapshot given to the first one is not
  // carried over.
  EXPECT_FALSE(model().s().has_value());
  send_event(PlainAction::Quit);
  EXPECT_TRUE(g_events.empty());
  EXPECT_EQ(g_other_events, (std::vector<std::string>{R"({"a":"quit"})"}));
}

TEST_F(Module, LoginItemEnabledOnlyWhenTheSystemSaysEnabled) {
  const std::pair<LoginItemStatus, bool> rows[] = {
      {LoginItemStatus::NotRegistered, false},
      {LoginItemStatus::Enabled, true},
      {LoginItemStatus::RequiresApproval, false},
      {LoginItemStatus::NotFound, false},
  };
  for (auto [status, enabled] : rows) {
    login->set_status(status);
    EXPECT_EQ(tavrinel_login_item_enabled(), enabled) << int(status);
  }
}

TEST_F(Module, LoginItemSet) {
  using Call = platform::FakeLoginItemService::Call;
  EXPECT_TRUE(tavrinel_login_item_set(true));
  EXPECT_TRUE(tavrinel_login_item_enabled());
  EXPECT_TRUE(tavrinel_login_item_set(false));
  EXPECT_FALSE(tavrinel_login_item_enabled());
  // Asking whether the item is enabled leaves no entry in the log, so the two changes stand alone
  // in it.
  EXPECT_EQ(login->calls(), (std::vector<Call>{Call::Register, Call::Unregister}));

  // Accepted but waiting for the user's approval: true, and the settings page opens.
  login->set_needs_approval(true);
  EXPECT_TRUE(tavrinel_login_item_set(true));
  EXPECT_FALSE(tavrinel_login_item_enabled());
  EXPECT_EQ(login->calls().back(), Call::OpenSettings);

  login->set_refuse(true);
  EXPECT_FALSE(tavrinel_login_item_set(true));
  EXPECT_FALSE(tavrinel_login_item_set(false));
}

TEST_F(Module, NotifyChecksTheBundleAndTheServer) {
  EXPECT_FALSE(tavrinel_notify(nullptr, "body"));
  EXPECT_FALSE(tavrinel_notify("title", nullptr));
  EXPECT_TRUE(
      tavrinel_notify("Pixel wants to pair", "Open Tavrinel in the menu bar to allow or deny."));
  EXPECT_TRUE(
      tavrinel_notify("Pixel wants to pair", "Open Tavrinel in the menu bar to allow or deny."));
  using Posted = platform::FakeNotificationCenter::Posted;
  const Posted one{"Pixel wants to pair", "Open Tavrinel in the menu bar to allow or deny.", ""};
  // Equality with exactly two posts also shows that the two calls with a null text posted nothing.
  // The empty third member is the tag of an untagged post.
  EXPECT_EQ(notifications->posted(), (std::vector<Posted>{one, one}));  // two requests, two posts

  notifications->set_server_answers(false);
  EXPECT_FALSE(tavrinel_notify("a", "b"));
  notifications->set_server_answers(true);

  // Three bundles that may not notify: one whose flag is false despite a good identifier, one with
  // no identifier, and one with an empty identifier.
  const platform::BundleInfo refused[] = {
      {false, "com.wobrane.tavrinel.helper"}, {true, std::nullopt}, {true, ""}};
  for (const platform::BundleInfo& info : refused) {
    bundle = std::make_shared<platform::FakeBundleInfoSource>(info);
    use(13);
    EXPECT_FALSE(tavrinel_notify("a", "b"));
  }
  // Still the two posts from above: neither the silent server nor the three refused bundles added
  // one.
  EXPECT_EQ(notifications->posted().size(), 2u);
}

// A tagged notification is withdrawn by its tag; a NULL text posts nothing and a NULL tag
// withdraws nothing.
TEST_F(Module, ATaggedNotificationIsWithdrawnByItsTag) {
  EXPECT_FALSE(tavrinel_notify_tagged(nullptr, "Pixel wants to pair", "body"));
  EXPECT_FALSE(tavrinel_notify_tagged("0a1b2c3d4e5f", nullptr, "body"));
  EXPECT_TRUE(tavrinel_notify_tagged("0a1b2c3d4e5f", "Pixel wants to pair", "body"));
  using Posted = platform::FakeNotificationCenter::Posted;
  // The two calls with a null argument came first, so a single entry here shows they left nothing
  // behind.
  EXPECT_EQ(notifications->posted(),
            (std::vector<Posted>{{"Pixel wants to pair", "body", "0a1b2c3d4e5f"}}));
  tavrinel_notify_withdraw(nullptr);
  tavrinel_notify_withdraw("0a1b2c3d4e5f");
  EXPECT_EQ(notifications->withdrawn(), std::vector<std::string>{"0a1b2c3d4e5f"});
}

// Runs the default main context without blocking until an iteration finds nothing ready to
// dispatch. Work queued by the code under test runs only in here, which lets a test look at the
// state before and after it.
void run_main_context() {
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
}

TEST_F(Module, NotificationClickShowsThePopoverLater) {
  show_popover_later();  // no controller when it runs: nothing
  // Drains the first request while there is still no controller; left in the queue, it would run
  // after init and spoil the count of one show below.
  run_main_context();
  ASSERT_TRUE(tavrinel_popover_init(record_event, nullptr, 0));
  show_popover_later();
  EXPECT_EQ(faces->shows, 0);  // queued, not run inside the call
  run_main_context();
  EXPECT_EQ(faces->shows, 1);
  EXPECT_TRUE(g_events.empty());  // no "opened"
}

}  // namespace
}  // namespace tavrinel::popover
