// The pieces start-up is made of: the computer name, the Accessibility
// cache and settings panes, the fallback icon's events and placement, the legacy login item.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "platform/shell/fake_shell.h"
#include "platform/shell/legacy_login_item.h"
#include "src/accessibility.h"
#include "src/computer_name.h"
#include "src/fallback_tray.h"
#include "src/shell_app.h"
#include "src/shell_config.h"
#include "src/startup.h"
#include "tests/pairing_test_dir.h"

namespace tavrinel {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;

// Answers both name queries with the values given at construction, so a table row can present any
// mix of sources; nullopt stands for a source that has no answer.
class FixedNames final : public platform::HostNameSource {
 public:
  FixedNames(std::optional<std::string> pretty, std::optional<std::string> host)
      : pretty_(std::move(pretty)), host_(std::move(host)) {}
  std::optional<std::string> pretty_name() override { return pretty_; }
  std::optional<std::string> host_name() override { return host_; }

 private:
  std::optional<std::string> pretty_, host_;
};

TEST(ComputerName, FollowsThePrettyNameThenTheHostNameThenComputer) {
  struct Case {
    std::optional<std::string> pretty;
    std::optional<std::string> host;
    std::string expected;
  };
  // The pretty name is trimmed at both ends, and one made up of Unicode spaces, as in the second
  // row, counts as absent. The host name loses its ".local" endings, repeated ones too, but keeps
  // its leading space. The fourth row shows the limit of the default: ".local" shrinks to an empty
  // string, and that is returned, because "Computer" is for the case where neither source answers.
  // A byte that is not UTF-8 becomes U+FFFD, and a host name ends at its first NUL.
  const std::vector<Case> cases = {
      {"  Anna\u2019s Desk\n", "desk", "Anna\u2019s Desk"},
      {"\u3000\u00a0", "studio.local", "studio"},
      {std::nullopt, "studio.local.local", "studio"},
      {"", ".local", ""},
      {std::nullopt, " spaced.local", " spaced"},
      {"bad\xff", "x", "bad\ufffd"},
      {std::nullopt, std::string("a\0b", 3), "a"},
      {std::nullopt, std::nullopt, "Computer"},
  };
  for (const Case& c : cases) {
    FixedNames names(c.pretty, c.host);
    EXPECT_EQ(computer_name(names), c.expected);
  }
}

TEST(ComputerName, ReadsPrettyHostnameOfMachineInfo) {
  // The value is unquoted as a shell would do it: the outer quotes go, \" becomes a plain quote,
  // and the apostrophe inside double quotes stays. The key may stand on a later line and without
  // quotes, and a text without it gives nullopt instead of an empty name.
  EXPECT_EQ(platform::pretty_hostname_of_machine_info("PRETTY_HOSTNAME=\"Anna's \\\"Box\\\"\"\n"),
            "Anna's \"Box\"");
  EXPECT_EQ(platform::pretty_hostname_of_machine_info("CHASSIS=laptop\nPRETTY_HOSTNAME=Plain\n"),
            "Plain");
  EXPECT_EQ(platform::pretty_hostname_of_machine_info("CHASSIS=laptop\n"), std::nullopt);
}

// Counts how often the platform is really asked, which is how the tests tell a cached answer from
// a fresh one. The fields are public so that a test can change the answer between two queries.
class CountingPlatform final : public platform::AccessibilityPlatform {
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

TEST(AccessibilityCache, KeepsTrueFor30sAndFalseFor2sUntilAReset) {
  auto platform = std::make_shared<CountingPlatform>();
  auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  // The clock captures now by reference, so moving now forward ages the cache without any
  // sleeping.
  Accessibility access(platform, [&] { return now; });
  EXPECT_TRUE(access.accessibility_granted());
  // One millisecond short of 30 s: the platform already says no, yet the cached yes is returned
  // and the count stays at 1. The next millisecond makes it exactly 30,000, where the entry has
  // expired, and the platform is asked a second time.
  now += std::chrono::milliseconds(29'999);
  platform->trusted = false;
  EXPECT_TRUE(access.accessibility_granted());
  EXPECT_EQ(platform->asked, 1);
  now += std::chrono::milliseconds(1);
  EXPECT_FALSE(access.accessibility_granted());
  // The lifetime of the no starts when it was read: at 1,999 ms it still hides the platform's new
  // yes, and at 2,000 ms the third question finds it.
  now += std::chrono::milliseconds(1'999);
  platform->trusted = true;
  EXPECT_FALSE(access.accessibility_granted());
  now += std::chrono::milliseconds(1);
  EXPECT_TRUE(access.accessibility_granted());
  EXPECT_EQ(platform->asked, 3);
  // Asking for the permission also drops the cached answer. The clock has not moved since the
  // third question, so the rise to 4 comes from the request alone, and the explicit reset below
  // causes the fifth in the same way.
  access.request_accessibility();
  EXPECT_EQ(platform->prompts, 1);
  EXPECT_TRUE(access.accessibility_granted());
  EXPECT_EQ(platform->asked, 4);
  access.reset_accessibility_cache();
  EXPECT_TRUE(access.accessibility_granted());
  EXPECT_EQ(platform->asked, 5);
}

TEST(AccessibilitySettings, OpensThePaneOfEachPageWord) {
  auto platform = std::make_shared<CountingPlatform>();
  Accessibility access(platform);
  // Page words are matched exactly: "Firewall" with a capital and the empty word open the
  // Accessibility pane, like any word that is not known.
  for (const char* page : {"firewall", "bluetooth", "accessibility", "Firewall", ""}) {
    access.open_system_settings(page);
  }
  EXPECT_THAT(platform->opened,
              ElementsAre(std::string(kFirewallSettings), std::string(kBluetoothSettings),
                          std::string(kAccessibilitySettings), std::string(kAccessibilitySettings),
                          std::string(kAccessibilitySettings)));
}

// Counts the requests to show the popover and does nothing else. It leaves the window's visibility
// alone, so a test that needs an open window has to set that itself.
class RecordingHandle final : public AppHandle {
 public:
  std::string version() const override { return "1.0.0"; }
  void show_popover() override { ++shown; }
  void notify_pair_request(std::string_view, std::string_view) override {}
  void withdraw_pair_request(std::string_view) override {}
  int shown = 0;
};

class FallbackTrayTest : public ::testing::Test {
 protected:
  FallbackTrayTest() : main_(shell_.add_window("main")) {
    shell_.manage(std::make_shared<TrayRect>());
    install_accessibility(std::make_shared<Accessibility>(std::make_shared<CountingPlatform>()));
  }
  // Returns a copy made under the lock, so a check never holds the mutex that guards the
  // rectangle.
  std::optional<platform::PixelRect> tray_rect() {
    auto& tray = shell_.state<TrayRect>();
    std::lock_guard lock(tray.mutex);
    return tray.rect;
  }
  // Must stay declared before main_: members are initialised in declaration order, and main_
  // refers to a window that this shell creates.
  platform::FakeShell shell_;
  platform::FakeWindow& main_;
  RecordingHandle handle_;
};

TEST_F(FallbackTrayTest, ALeftClickTogglesAndOnlyQualifyingEventsKeepTheRectangle) {
  using Kind = platform::TrayEvent::Kind;
  const platform::PixelRect icon{100, 4, 1, 1};
  // Two places can hold the icon's rectangle: the shell's own tray_rect and the managed TrayRect.
  // A double click reaches neither, leaving the icon fills just the shell's, and a click fills
  // both.
  on_tray_event(shell_, handle_, {Kind::DoubleClick, platform::TrayButton::Left, true, icon});
  EXPECT_FALSE(shell_.tray_rect);
  EXPECT_FALSE(tray_rect());
  EXPECT_EQ(handle_.shown, 0);
  on_tray_event(shell_, handle_, {Kind::Leave, platform::TrayButton::Left, true, icon});
  EXPECT_TRUE(shell_.tray_rect);
  EXPECT_FALSE(tray_rect());
  // A click event with false in its third field stores the rectangle but does not toggle; the one
  // with true does. Toggling on both would open and close the window within one click.
  on_tray_event(shell_, handle_, {Kind::Click, platform::TrayButton::Left, false, icon});
  EXPECT_EQ(tray_rect(), icon);
  EXPECT_EQ(handle_.shown, 0);
  on_tray_event(shell_, handle_, {Kind::Click, platform::TrayButton::Left, true, icon});
  EXPECT_EQ(handle_.shown, 1);
  // The recording handle has not opened anything, so the window is made visible by hand. The same
  // click then takes the hiding branch, and the count of shown popovers stays at 1.
  main_.visible = true;
  on_tray_event(shell_, handle_, {Kind::Click, platform::TrayButton::Left, true, icon});
  EXPECT_FALSE(main_.visible);
  EXPECT_EQ(handle_.shown, 1);
}

TEST_F(FallbackTrayTest, MenuPairShowsAndQuitExitsWithZero) {
  on_menu_event(shell_, handle_, "pair");
  EXPECT_EQ(handle_.shown, 1);
  on_menu_event(shell_, handle_, "other");
  // The exit status is an optional, so this checks that no exit was asked for; a status of zero
  // would fail here.
  EXPECT_FALSE(shell_.exit_status);
  on_menu_event(shell_, handle_, "quit");
  EXPECT_EQ(shell_.exit_status, 0);
}

TEST_F(FallbackTrayTest, PlacesTheWindowUnderOrAboveTheIconWithinTheWorkArea) {
  // Scale 2, window 720 × 1240 physical, monitor 3840 × 2160 with a 64-pixel bar at the top.
  struct Case {
    platform::PixelRect icon;
    std::pair<std::int32_t, std::int32_t> expected;
  };
  // The window is centred on the icon: 3000 + 20 - 360 = 2660, and 70 + 20 + 12 = 102. In the
  // second row 10 + 40 + 12 = 62 is above the limit of 64 + 12 = 76. In the third the centred x of
  // 3460 passes the limit 3840 - 720 - 16 = 3104. In the last the icon lies in the lower half, so
  // y is 2100 - 1240 - 12 = 848.
  const std::vector<Case> cases = {
      {{3000, 70, 40, 20}, {2660, 102}},   // 12 under the icon
      {{3000, 10, 40, 40}, {2660, 76}},    // held 12 under the work area's top
      {{3800, 10, 40, 40}, {3104, 76}},    // held 16 from the right edge, 12 from the top
      {{0, 10, 1, 1}, {16, 76}},           // held 16 from the left edge
      {{1000, 2100, 40, 40}, {660, 848}},  // lower half: above the icon
  };
  for (const Case& c : cases) {
    EXPECT_EQ(place_under_icon(c.icon, main_), c.expected);
  }
  // A window larger than the monitor cannot keep both margins: the right limit, 3840 - 4000 - 16 =
  // -176, falls left of the left one. The left and top margins win, which keeps the window's top
  // left corner on screen.
  main_.size = {4000, 3000};
  EXPECT_EQ(place_under_icon({3000, 10, 40, 40}, main_), std::pair(16, 76));
  // The icon's x of 5000 lies beyond the 3840 pixels of the monitor, so there is no work area to
  // place the window in and no position is given.
  EXPECT_EQ(place_under_icon({5000, 10, 1, 1}, main_), std::nullopt);
}

TEST_F(FallbackTrayTest, WithoutARectangleAHiddenWindowGoesTopRight) {
  show_main_window_under_icon(shell_);
  // 3840 - 720 = 3120: flush with the right edge and the top, without the margins used when there
  // is an icon to go by.
  EXPECT_EQ(main_.position, std::pair(3120, 0));
  EXPECT_TRUE(main_.visible);
  // Emptied so that a move shows: had the second call placed the window again, even at the same
  // spot, the position would hold a value.
  main_.position.reset();
  show_main_window_under_icon(shell_);  // visible: left where it is
  EXPECT_FALSE(main_.position);
}

// Records each notification before it answers, so a refused one stands in posted as well. That
// lets a test see that the module was asked first and the shell came second.
class NotifyingPopover final : public PopoverModule {
 public:
  bool init(EventCallback, std::span<const std::uint8_t>) override { return false; }
  void update(const char*) override {}
  void show() override {}
  bool notify(const char* tag, const char* title, const char* body) override {
    tags.emplace_back(tag);
    posted.emplace_back(title, body);
    return accepts;
  }
  void withdraw_notification(const char* tag) override { withdrawn.emplace_back(tag); }
  bool login_item_enabled() override { return false; }
  bool login_item_set(bool) override { return false; }
  bool accepts = false;
  std::vector<std::string> tags;
  std::vector<std::pair<std::string, std::string>> posted;
  std::vector<std::string> withdrawn;
};

TEST(ShellAppHandle, ThePairingNotificationFallsBackToTheShellsNotifications) {
  install_accessibility(std::make_shared<Accessibility>(std::make_shared<CountingPlatform>()));
  auto shell = std::make_shared<platform::FakeShell>(helper_shell_config());
  auto& main = shell->add_window("main");
  auto popover = std::make_shared<NotifyingPopover>();
  ShellAppHandle handle(shell, popover);
  EXPECT_EQ(handle.version(), "1.0.0");

  handle.notify_pair_request("0a1b2c3d4e5f", "Anna\u2019s phone");
  const std::pair<std::string, std::string> expected{
      "Anna\u2019s phone wants to pair", "Open Tavrinel in the menu bar to allow or deny."};
  // The module refused the text, so it appears in both lists: offered to the module, then posted
  // by the shell. Once accepts is true the shell's list stays at one entry, so the user does not
  // get the same notification twice.
  EXPECT_THAT(popover->posted, ElementsAre(expected));
  EXPECT_THAT(shell->notifications, ElementsAre(expected));

  popover->accepts = true;
  handle.notify_pair_request("0a1b2c3d4e5f", "Anna\u2019s phone");
  EXPECT_EQ(shell->notifications.size(), 1u);
  // The module knows each notification by its request's id, and withdraws it by that id.
  EXPECT_THAT(popover->tags, ElementsAre("0a1b2c3d4e5f", "0a1b2c3d4e5f"));
  handle.withdraw_pair_request("0a1b2c3d4e5f");
  EXPECT_THAT(popover->withdrawn, ElementsAre("0a1b2c3d4e5f"));
  // The shell's path may have posted it: asked too, on the main thread.
  EXPECT_THAT(shell->log(), Contains("notifier: withdraw 0a1b2c3d4e5f"));

  // A name with a NUL byte cannot go through the module's C texts: the shell posts it.
  handle.notify_pair_request("0a1b2c3d4e60", std::string("a\0b", 3));
  EXPECT_EQ(popover->posted.size(), 2u);
  EXPECT_EQ(shell->notifications.size(), 2u);

  // Fallback mode: showing the popover shows the window "main".
  shell->manage(std::make_shared<TrayRect>());
  handle.show_popover();
  EXPECT_TRUE(main.visible);
}

TEST(LegacyLoginItem, EnabledUnlessHiddenOrSwitchedOffAndDisableRemovesIt) {
  testing::TestDir dir;
  auto item = platform::make_legacy_login_item("tavrinel-helper");
  auto path = platform::legacy_login_item_path("tavrinel-helper");
  ASSERT_TRUE(path);
  EXPECT_EQ(path->filename(), "tavrinel-helper.desktop");
  // No file has been written yet. That is an answer, not an error: the result holds a value, and
  // the value is false.
  EXPECT_FALSE(*item->is_enabled());
  std::filesystem::create_directories(path->parent_path());
  // Either key switches the item off, but just inside the [Desktop Entry] group: in the last row
  // Hidden=true belongs to another group and has no effect.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"[Desktop Entry]\nType=Application\nExec=/opt/t\n", true},
      {"[Desktop Entry]\nHidden=true\n", false},
      {"[Desktop Entry]\nX-GNOME-Autostart-enabled=false\n", false},
      {"[Other]\nHidden=true\n[Desktop Entry]\nName=x\n", true},
  };
  for (const auto& [text, enabled] : cases) {
    // The temporary stream is closed at the end of this statement, so the text is on disk before
    // the next line reads it. Opening it truncates the file, so no case sees the text of the one
    // before.
    std::ofstream(*path) << text;
    EXPECT_EQ(*item->is_enabled(), enabled) << text;
  }
  EXPECT_TRUE(item->disable().ok());
  EXPECT_FALSE(std::filesystem::exists(*path));
  // Disabling an item whose file is already gone succeeds too, so a caller need not check for it
  // first.
  EXPECT_TRUE(item->disable().ok());
}

TEST(ShellConfig, GrantsTheMainWindowExactlyItsCommands) {
  const auto config = helper_shell_config();
  // The size is pinned here and in the configuration, so adding or dropping a command has to
  // change both numbers. The loop below then holds each grant to the window "main" and keeps the
  // three plugins out of the command names.
  EXPECT_EQ(main_window_grants().size(), 97u);
  EXPECT_EQ(config.grants.size(), 97u);
  for (const auto& grant : config.grants) {
    EXPECT_THAT(grant.windows, ElementsAre("main"));
    for (const char* plugin : {"notification", "positioner", "updater"}) {
      EXPECT_EQ(grant.command.find(plugin), std::string::npos) << grant.command;
    }
  }
  ASSERT_EQ(config.windows.size(), 1u);
  const auto& main = config.windows[0];
  EXPECT_EQ(main.label, "main");
  EXPECT_EQ(main.title, "Tavrinel");
  // Logical pixels: at scale 2 this is the 720 × 1240 window that the placement cases reckon with.
  EXPECT_EQ(main.width, 360);
  EXPECT_EQ(main.height, 620);
  EXPECT_FALSE(main.visible || main.decorations || main.resizable);
  EXPECT_TRUE(main.always_on_top && main.skip_taskbar && main.transparent);
  EXPECT_EQ(config.identifier, "com.wobrane.tavrinel.helper");
  EXPECT_EQ(config.version, "1.0.0");
  EXPECT_EQ(config.updater_pubkey.size(), 152u);
}

}  // namespace
}  // namespace tavrinel
