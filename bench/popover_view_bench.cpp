// The popover on a private X server and session bus (both started here): the memory the process
// takes for the panel and its status item, and the time from a tray host's Activate call on the
// status item until the panel is mapped and has drawn its first frame. Also the time to build the
// view tree and to render a snapshot into the existing widgets.

#include "popover/module.h"
#include "popover/tavrinel_popover.h"
#include "popover/view_tree.h"
#include "tests/popover/desktop_fixture.h"
#include "tests/popover/panel_events.h"

#include <gio/gio.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using namespace tavrinel::popover;
using Clock = std::chrono::steady_clock;
using tavrinel::popover::testing::popover_window;

std::string snapshot(int secs_left) {
  return R"({"name":"Studio","ip":"10.0.0.7","port":47821,"version":"1.0.0","code":"7HQ2ZP",)"
         R"("secs_left":)" +
         std::to_string(secs_left) +
         R"(,"code_ttl":300,"enabled":true,"wifi_enabled":true,"net_status":"on",)"
         R"("ble_enabled":true,"ble_status":"on","autostart":false,)"
         R"("pair_link":"https://tavrinel.example/p#7HQ2ZP","devices":[)"
         R"({"id":"d1","name":"Ann's phone","connected":true,"via":"wifi","last_seen":0},)"
         R"({"id":"d2","name":"Pixel","connected":false,"last_seen":0}],)"
         R"("pending":[{"id":"r1","name":"Tom's phone"}]})";
}

// Kilobytes of a /proc/self file's field ("VmRSS:", "Pss:").
long kilobytes(const char* file, const std::string& field) {
  std::ifstream in(file);
  std::string key;
  long value = 0;
  std::string unit;
  while (in >> key) {
    if (key == field) {
      in >> value;
      return value;
    }
    std::getline(in, unit);
  }
  return -1;
}

double millis(Clock::duration span) {
  return std::chrono::duration<double, std::milli>(span).count();
}

void summary(const char* what, std::vector<double> values) {
  std::sort(values.begin(), values.end());
  std::printf("%-44s median %8.3f ms   min %8.3f   max %8.3f   (n=%zu)\n", what,
              values[values.size() / 2], values.front(), values.back(), values.size());
}

void ignore_event(const char*) {}

}  // namespace

int main() {
  std::string display;
  std::string bus_address;
  auto xvfb = testing::start_xvfb(display, "1280x1000x24");
  auto bus = testing::start_session_bus(bus_address);
  if (!xvfb || !bus) {
    std::fprintf(stderr, "popover_view_bench: Xvfb or dbus-daemon cannot start\n");
    return 1;
  }
  const std::string home = "/tmp/tavrinel-popover-bench-" + std::to_string(getpid());
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (home + "/config").c_str(), 1);
  ::setenv("XDG_RUNTIME_DIR", "/tmp", 1);
  ::setenv("DISPLAY", display.c_str(), 1);
  ::setenv("DBUS_SESSION_BUS_ADDRESS", bus_address.c_str(), 1);
  ::setenv("GTK_A11Y", "test", 1);
  ::setenv("GSETTINGS_BACKEND", "memory", 1);
  ::unsetenv("WAYLAND_DISPLAY");
  if (!gtk_init_check()) {
    std::fprintf(stderr, "popover_view_bench: no display\n");
    return 1;
  }
  const long rss_gtk = kilobytes("/proc/self/status", "VmRSS:");
  if (!tavrinel_popover_init(ignore_event, nullptr, 0)) {
    return 1;
  }
  tavrinel_popover_update(snapshot(287).c_str());
  testing::pump_for(300ms);  // the status item owns its name; no tray host: shown once
  testing::pump_until([] {
    GtkWindow* window = popover_window();
    return window != nullptr && gtk_widget_get_mapped(GTK_WIDGET(window));
  });
  testing::pump_for(300ms);
  const long rss_shown = kilobytes("/proc/self/status", "VmRSS:");
  const long pss_shown = kilobytes("/proc/self/smaps_rollup", "Pss:");
  const char* renderer = std::getenv("GSK_RENDERER");
  std::printf("renderer: %s\n", renderer != nullptr ? renderer : "GTK's default");
  std::printf(
      "memory: RSS %ld kB with GTK initialised; %ld kB with the panel shown "
      "(+%ld kB for the popover); PSS %ld kB\n",
      rss_gtk, rss_shown, rss_shown - rss_gtk, pss_shown);

  // A tray host of our own: a second connection that calls Activate on the item.
  GDBusConnection* host = g_dbus_connection_new_for_address_sync(
      bus_address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
  const std::string item = "org.kde.StatusNotifierItem-" + std::to_string(getpid()) + "-1";
  std::vector<double> show_times;
  for (int round = 0; round < 15; ++round) {
    tavrinel_popover_hide();
    testing::pump_for(450ms);  // past the reopen guard
    GtkWindow* window = popover_window();
    GdkFrameClock* clock = nullptr;
    bool painted = false;
    gulong handler = 0;
    const auto start = Clock::now();
    g_dbus_connection_call(host, item.c_str(), "/StatusNotifierItem", "org.kde.StatusNotifierItem",
                           "Activate", g_variant_new("(ii)", 900, 24), nullptr,
                           G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr, nullptr);
    testing::pump_until([&] {
      if (clock == nullptr && gtk_widget_get_mapped(GTK_WIDGET(window))) {
        clock = gtk_widget_get_frame_clock(GTK_WIDGET(window));
        handler = g_signal_connect(
            clock, "after-paint",
            G_CALLBACK(+[](GdkFrameClock*, gpointer done) { *static_cast<bool*>(done) = true; }),
            &painted);
      }
      return painted;
    });
    show_times.push_back(millis(Clock::now() - start));
    if (clock != nullptr) {
      g_signal_handler_disconnect(clock, handler);
    }
  }
  summary("Activate -> panel mapped and painted", show_times);

  // Rendering a new snapshot into the widgets in place, the once-a-second work.
  std::vector<double> render_times;
  for (int i = 0; i < 50; ++i) {
    const auto start = Clock::now();
    tavrinel_popover_update(snapshot(286 - i).c_str());
    testing::pump_until([] { return !g_main_context_pending(nullptr); }, 2s);
    render_times.push_back(millis(Clock::now() - start));
  }
  summary("snapshot -> widgets updated in place", render_times);

  // Building the view tree alone.
  Model& model = shared_popover()->model();
  std::vector<double> build_times;
  ViewEnv env;
  env.model = &model;
  env.now = [] { return 1.0e9; };
  for (int i = 0; i < 200; ++i) {
    const auto start = Clock::now();
    ViewNode tree = build_popover_view(model, env);
    build_times.push_back(millis(Clock::now() - start));
  }
  summary("view tree build", build_times);

  g_object_unref(host);
  reset_module();
  testing::pump_for(50ms);
  testing::leave_running(std::move(bus));
  return 0;
}
