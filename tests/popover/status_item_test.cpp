// The status item on a private session bus with a test tray host (a StatusNotifierWatcher in
// python3-dbus): the module, started through its C interface in a GTK main loop, registers its
// item; the host reads its properties and activates it, and the panel shows under the click.
// Without a tray host the panel shows once at the top right of the work area; a host that comes
// back gets the item registered again.

#include "popover/module.h"
#include "popover/tavrinel_popover.h"
#include "testing/test_dirs.h"
#include "tests/popover/desktop_fixture.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <filesystem>
#include <string>
#include <vector>

namespace tavrinel::popover {
namespace {

using namespace std::chrono_literals;
using testing::Child;
using testing::pump_for;
using testing::pump_until;

std::vector<std::string> g_events;
void record(const char* event) {
  g_events.emplace_back(event);
}

constexpr const char* kSnapshot =
    R"({"name":"Studio","ip":"10.0.0.7","port":47821,"version":"1.0.0","code":"7HQ2ZP",)"
    R"("secs_left":287,"code_ttl":300,"enabled":true,"wifi_enabled":true,"net_status":"on",)"
    R"("ble_enabled":true,"ble_status":"on","autostart":false,)"
    R"("pair_link":"https://tavrinel.example/p#7HQ2ZP","devices":[{"id":"d1","name":"Ann's )"
    R"(phone","connected":true,"via":"wifi","last_seen":0}],"pending":[]})";

GtkWindow* popover_window() {
  GListModel* windows = gtk_window_get_toplevels();
  for (guint i = 0; i < g_list_model_get_n_items(windows); ++i) {
    auto* window = static_cast<GtkWindow*>(g_list_model_get_item(windows, i));
    g_object_unref(window);
    if (std::string(gtk_widget_get_name(GTK_WIDGET(window))) == "tavrinel-popover") {
      return window;
    }
  }
  return nullptr;
}

bool popover_visible() {
  GtkWindow* window = popover_window();
  return window != nullptr && gtk_widget_get_mapped(GTK_WIDGET(window));
}

// The panel's window position on the X server, as another client sees it.
std::pair<int, int> window_position() {
  auto probe =
      Child::start({"xdotool", "search", "--name", "^Tavrinel$", "getwindowgeometry", "--shell"});
  int x = -1;
  int y = -1;
  while (probe) {
    auto line = probe->line(5s);
    if (!line) {
      break;
    }
    if (line->rfind("X=", 0) == 0) {
      x = std::stoi(line->substr(2));
    } else if (line->rfind("Y=", 0) == 0) {
      y = std::stoi(line->substr(2));
    }
  }
  return {x, y};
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
    host_ = Child::start({"/usr/bin/python3",
                          (test::source_dir() / "tests/popover/tray_host.py").string(),
                          std::to_string(x), std::to_string(y)});
    ASSERT_TRUE(host_);
    ASSERT_EQ(host_->line(), "ready");
  }

  // The host's next line, with the main loop running meanwhile (the host calls into us).
  std::string host_line() {
    std::optional<std::string> line;
    pump_until([&] { return (line = host_->line(0ms)).has_value(); }, 15s);
    return line.value_or("(nothing)");
  }

  std::string display_;
  std::string bus_address_;
  std::unique_ptr<Child> xvfb_;
  std::unique_ptr<Child> bus_;
  std::unique_ptr<Child> host_;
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
  ASSERT_TRUE(pump_until(popover_visible));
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
  ASSERT_TRUE(pump_until(popover_visible));
  pump_for(300ms);
  EXPECT_EQ(window_position(), std::make_pair(1280 - 368, 0));
  EXPECT_TRUE(g_events.empty());  // shown by the module, not opened by the user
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
