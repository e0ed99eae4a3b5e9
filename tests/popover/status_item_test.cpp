// The status item on a private session bus with a test tray host (a StatusNotifierWatcher in
// python3-dbus): the module, started through its C interface in a GTK main loop, registers its
// item; the host reads its properties and activates it, and the panel shows under the click.
// Without a tray host the panel shows once at the top right of the work area; a host that comes
// back gets the item registered again.

#include "popover/module.h"
#include "popover/tavrinel_popover.h"
#include "testing/test_dirs.h"
#include "tests/e2e/child_process.h"
#include "tests/popover/desktop_fixture.h"
#include "tests/popover/panel_events.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace tavrinel::popover {
namespace {

using namespace std::chrono_literals;
using testing::Child;
using testing::g_events;
using testing::popover_window;
using testing::pump_for;
using testing::pump_until;
using testing::record;

constexpr const char* kSnapshot =
    R"({"name":"Studio","ip":"10.0.0.7","port":47821,"version":"1.0.0","code":"7HQ2ZP",)"
    R"("secs_left":287,"code_ttl":300,"enabled":true,"wifi_enabled":true,"net_status":"on",)"
    R"("ble_enabled":true,"ble_status":"on","autostart":false,)"
    R"("pair_link":"https://tavrinel.example/p#7HQ2ZP","devices":[{"id":"d1","name":"Ann's )"
    R"(phone","connected":true,"via":"wifi","last_seen":0}],"pending":[]})";

bool popover_visible() {
  GtkWindow* window = popover_window();
  return window != nullptr && gtk_widget_get_mapped(GTK_WIDGET(window));
}

// The panel's window geometry on the X server, as another client sees it.
struct Geometry {
  int x = -1;
  int y = -1;
  int height = -1;
};

Geometry window_geometry() {
  auto probe =
      Child::start({"xdotool", "search", "--name", "^Tavrinel$", "getwindowgeometry", "--shell"});
  Geometry geometry;
  while (probe) {
    auto line = probe->line();
    if (!line) {
      break;
    }
    if (line->rfind("X=", 0) == 0) {
      geometry.x = std::stoi(line->substr(2));
    } else if (line->rfind("Y=", 0) == 0) {
      geometry.y = std::stoi(line->substr(2));
    } else if (line->rfind("HEIGHT=", 0) == 0) {
      geometry.height = std::stoi(line->substr(7));
    }
  }
  return geometry;
}

std::pair<int, int> window_position() {
  const Geometry geometry = window_geometry();
  return {geometry.x, geometry.y};
}

class StatusItemOnBus : public ::testing::Test {
 protected:
  void SetUp() override {
    xvfb_ = testing::start_xvfb(display_, "1280x1000x24");
    bus_ = testing::start_session_bus(bus_address_);
    if (!xvfb_ || !bus_) {
      if (testing::under_ci()) {
        FAIL() << "Xvfb or dbus-daemon cannot start";
      }
      GTEST_SKIP() << "Xvfb or dbus-daemon cannot start here";
    }
    home_ =
        std::filesystem::temp_directory_path() / ("tavrinel-tray-" + std::to_string(::getpid()));
    std::filesystem::create_directories(home_);
    ::setenv("HOME", home_.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home_ / "config").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", home_.c_str(), 1);
    ::setenv("DISPLAY", display_.c_str(), 1);
    ::unsetenv("WAYLAND_DISPLAY");
    ::unsetenv("TAVRINEL_OS_VERSION");
    ::setenv("DBUS_SESSION_BUS_ADDRESS", bus_address_.c_str(), 1);
    ::setenv("GSETTINGS_BACKEND", "memory", 1);
    // The software renderer: no GL driver to load on a virtual X server.
    ::setenv("GSK_RENDERER", "cairo", 1);
    // GTK's own test context instead of an accessibility bus that it would start and wait for.
    ::setenv("GTK_A11Y", "test", 1);
    ::setenv("NO_AT_BRIDGE", "1", 1);
    testing::make_criticals_fatal();
    ASSERT_TRUE(gtk_init_check());
    use_services(linux_services());
    g_events.clear();
  }

  void TearDown() override {
    reset_module();
    pump_for(50ms);
    host_.reset();
    testing::leave_running(std::move(bus_));
    std::error_code ignored;
    std::filesystem::remove_all(home_, ignored);
  }

  void start_host(int x, int y) {
    auto host = test::ChildProcess::start(
        {"/usr/bin/python3", (test::source_dir() / "tests/popover/tray_host.py").string(),
         std::to_string(x), std::to_string(y)});
    ASSERT_TRUE(host) << host.error().message;
    host_ = std::move(*host);
    ASSERT_EQ(host_line(), "ready");
  }

  // The host's next line, with the main loop running meanwhile (the host calls into us); a
  // failure, with the host's standard error, when the host ends first.
  std::string host_line() {
    const auto line = test::wait_for(
        "a line from the tray host", {host_.get()}, [&] { return host_->read_line(0ms); },
        testing::kPatience, pump_for);
    EXPECT_TRUE(line) << line.error().message;
    return line ? *line : "(nothing)";
  }

  // Whether the panel shows, while the tray host that activates it (if any) runs.
  ::testing::AssertionResult panel_shown() {
    const auto shown =
        test::wait_until("the panel", {host_.get()}, popover_visible, testing::kPatience, pump_for);
    if (!shown) {
      return ::testing::AssertionFailure() << shown.error().message;
    }
    return ::testing::AssertionSuccess();
  }

  std::string display_;
  std::string bus_address_;
  std::unique_ptr<Child> xvfb_;
  std::unique_ptr<Child> bus_;
  std::unique_ptr<test::ChildProcess> host_;
  std::filesystem::path home_;
};

TEST_F(StatusItemOnBus, TrayHostActivatesItAndThePanelShowsUnderTheClick) {
  start_host(1000, 24);
  ASSERT_TRUE(tavrinel_popover_init(record, nullptr, 0));
  tavrinel_popover_update(kSnapshot);
  const std::string registered = host_line();
  EXPECT_EQ(
      registered.rfind("registered org.kde.StatusNotifierItem-" + std::to_string(getpid()), 0), 0u)
      << registered;
  EXPECT_EQ(host_line(), "title Tavrinel");
  EXPECT_EQ(host_line(), "tooltip Tavrinel");
  // No picture from the core: the mark on its accent tile, ARGB in network order; the tile's
  // rounded corner pixel is transparent.
  EXPECT_EQ(host_line(), "pixmap 22 22 1936 00000000");
  EXPECT_EQ(host_line(), "activated");
  ASSERT_TRUE(panel_shown());
  pump_for(300ms);
  EXPECT_EQ(g_events, (std::vector<std::string>{R"({"a":"opened"})"}));
  // Centred under the click, one pixel below it.
  EXPECT_EQ(window_position(), std::make_pair(1000 - 180, 24 + 2));
  EXPECT_EQ(gtk_widget_get_width(GTK_WIDGET(popover_window())), 360);
  // For looking at: the panel under the tray click.
  EXPECT_TRUE(testing::run({"import", "-window", "root", "-crop", "560x1000+620+0",
                            (test::binary_dir() / "popover_under_tray.png").string()}));
}

TEST_F(StatusItemOnBus, WithoutATrayHostThePanelShowsOnceAtTheTopRight) {
  ASSERT_TRUE(tavrinel_popover_init(record, nullptr, 0));
  tavrinel_popover_update(kSnapshot);
  ASSERT_TRUE(panel_shown());
  pump_for(300ms);
  EXPECT_EQ(window_position(), std::make_pair(1280 - 368, 0));
  EXPECT_TRUE(g_events.empty());  // shown by the module, not opened by the user
}

TEST_F(StatusItemOnBus, ASecondInitReplacesTheItemAndTheNewOneAnswers) {
  start_host(1000, 24);
  ASSERT_TRUE(tavrinel_popover_init(record, nullptr, 0));
  tavrinel_popover_update(kSnapshot);
  const std::string first = host_line();
  ASSERT_EQ(first.rfind("registered ", 0), 0u) << first;
  for (const char* seen : {"title", "tooltip", "pixmap", "activated"}) {
    EXPECT_EQ(host_line().rfind(seen, 0), 0u) << seen;
  }
  ASSERT_TRUE(panel_shown());
  // The second controller's item takes the first one's place, and the host reaches it.
  ASSERT_TRUE(tavrinel_popover_init(record, nullptr, 0));
  tavrinel_popover_update(kSnapshot);
  const std::string second = host_line();
  ASSERT_EQ(second.rfind("registered ", 0), 0u) << second;
  EXPECT_NE(second, first);
  for (const char* seen : {"title", "tooltip", "pixmap", "activated"}) {
    EXPECT_EQ(host_line().rfind(seen, 0), 0u) << seen;
  }
  ASSERT_TRUE(panel_shown());
  pump_for(300ms);
  EXPECT_EQ(g_events, (std::vector<std::string>{R"({"a":"opened"})", R"({"a":"opened"})"}));
  EXPECT_EQ(window_position(), std::make_pair(1000 - 180, 24 + 2));
}

// Under a window manager whose work area leaves a bar 28 high at the top and 40 high at the
// bottom: a click in either bar opens the panel beside the bar, never over it.
TEST_F(StatusItemOnBus, ThePanelLeavesTheTrayBarUncovered) {
  const std::filesystem::path config = home_ / "openbox-rc.xml";
  {
    std::ofstream rc(config);
    rc << R"(<?xml version="1.0"?>
<openbox_config xmlns="http://openbox.org/3.4/rc">
  <margins><top>28</top><bottom>40</bottom><left>0</left><right>0</right></margins>
</openbox_config>
)";
  }
  auto wm = Child::start({"openbox", "--config-file", config.string()}, true);
  ASSERT_TRUE(wm);
  ASSERT_TRUE(pump_until([] {
    auto probe = Child::start({"xprop", "-root", "_NET_WORKAREA"}, true);
    auto line = probe ? probe->line() : std::nullopt;
    return line && line->find("= 0, 28, 1280, 932") != std::string::npos;
  })) << "the window manager set no work area";
  struct Case {
    int click_y;
    int top;     // the panel's top edge, or -1
    int bottom;  // the panel's bottom edge, or -1
  };
  for (const Case& c : {Case{12, 28, -1}, Case{980, -1, 1000 - 40}}) {
    start_host(1000, c.click_y);
    ASSERT_TRUE(tavrinel_popover_init(record, nullptr, 0));
    tavrinel_popover_update(kSnapshot);
    ASSERT_EQ(host_line().rfind("registered ", 0), 0u);
    ASSERT_TRUE(panel_shown());
    pump_for(500ms);
    const Geometry panel = window_geometry();
    if (c.top >= 0) {
      EXPECT_EQ(panel.y, c.top) << "click at y " << c.click_y;
    } else {
      EXPECT_EQ(panel.y + panel.height, c.bottom) << "click at y " << c.click_y;
    }
    reset_module();
    host_.reset();
    pump_for(100ms);
  }
}

TEST_F(StatusItemOnBus, RegistersAgainWhenTheTrayHostComesBack) {
  start_host(0, 0);
  ASSERT_TRUE(tavrinel_popover_init(record, nullptr, 0));
  tavrinel_popover_update(kSnapshot);
  ASSERT_EQ(host_line().rfind("registered ", 0), 0u);
  host_.reset();
  pump_for(300ms);
  start_host(0, 0);
  EXPECT_EQ(host_line().rfind("registered ", 0), 0u);
}

}  // namespace
}  // namespace tavrinel::popover
