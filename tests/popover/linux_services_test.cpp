// The C interface over the real Linux services, in a temporary home: the OS version setting
// choosing the mode, the login item as an XDG autostart entry, no notification without a bus, and
// the face saying that it has no display to show on. Each test runs in a process of its own (the
// environment is the process's).

#include "popover/module.h"
#include "popover/tavrinel_popover.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>

namespace tavrinel::popover {
namespace {

namespace fs = std::filesystem;

constexpr const char* kSnapshot =
    R"({"autostart":false,"ble_enabled":true,"ble_status":"on","code":"7HQ2ZP","code_ttl":300,)"
    R"("devices":[],"enabled":true,"ip":"10.0.0.7","name":"Studio","net_status":"on",)"
    R"("pair_link":"https://tavrinel.example/tavrinel/p#A","pending":[],"port":47821,)"
    R"("secs_left":287,"version":"1.9.3","wifi_enabled":true})";

void ignore_event(const char*) {}

class LinuxServices : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = fs::temp_directory_path() /
            ("tavrinel-popover-linux-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(home_);
    fs::create_directories(home_);
    ::setenv("HOME", home_.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home_ / "config").c_str(), 1);
    // No session bus answers here: nothing can reach the user's own desktop.
    ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (home_ / "no-bus").string()).c_str(), 1);
    ::unsetenv("TAVRINEL_OS_VERSION");
    ::unsetenv("DISPLAY");
    ::unsetenv("WAYLAND_DISPLAY");
  }
  void TearDown() override {
    reset_module();
    fs::remove_all(home_);
  }

  fs::path home_;
};

TEST_F(LinuxServices, PopoverModeByDefault) {
  use_services(linux_services());
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(tavrinel_popover_init(ignore_event, nullptr, 0));
  std::string said = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(said.find("[popover] no display: the status item and the panel cannot be shown"),
            std::string::npos)
      << said;
  tavrinel_popover_update(kSnapshot);
  ASSERT_NE(shared_popover(), nullptr);
  ASSERT_TRUE(shared_popover()->model().s().has_value());
  EXPECT_EQ(shared_popover()->model().s()->name, "Studio");
  EXPECT_TRUE(shared_popover()->model().qr().has_value());
  tavrinel_popover_show();
  tavrinel_popover_toggle();
  tavrinel_popover_hide();
}

TEST_F(LinuxServices, SettingTwelveChoosesTheFallback) {
  ::setenv("TAVRINEL_OS_VERSION", "12", 1);
  use_services(linux_services());
  EXPECT_FALSE(tavrinel_popover_init(ignore_event, nullptr, 0));
  EXPECT_EQ(shared_popover(), nullptr);
  EXPECT_FALSE(tavrinel_login_item_set(true));
  EXPECT_FALSE(fs::exists(home_ / "config" / "autostart"));
}

TEST_F(LinuxServices, LoginItemIsTheAutostartEntry) {
  use_services(linux_services());
  const fs::path entry = home_ / "config" / "autostart" / "com.wobrane.tavrinel.helper.desktop";
  EXPECT_FALSE(tavrinel_login_item_enabled());
  ASSERT_TRUE(tavrinel_login_item_set(true));
  EXPECT_TRUE(fs::exists(entry));
  EXPECT_TRUE(tavrinel_login_item_enabled());
  ASSERT_TRUE(tavrinel_login_item_set(false));
  EXPECT_FALSE(fs::exists(entry));
  EXPECT_FALSE(tavrinel_login_item_enabled());
}

TEST_F(LinuxServices, NoNotificationWithoutABus) {
  use_services(linux_services());
  EXPECT_FALSE(
      tavrinel_notify("Pixel wants to pair", "Open Tavrinel in the menu bar to allow or deny."));
}

}  // namespace
}  // namespace tavrinel::popover
