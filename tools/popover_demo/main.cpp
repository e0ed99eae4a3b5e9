// Runs the popover module under GTK with a fixture snapshot, through its C interface, and prints
// the events it sends. For looking at the popover: `popover-demo [--reveal] [--snapshot FILE]`.
// The status item registers with the desktop's tray when there is one; without one the popover
// shows at the top right of the work area.

#include "popover/module.h"
#include "popover/tavrinel_popover.h"

#include <gtk/gtk.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>

namespace {

std::string fixture() {
  const long now = static_cast<long>(std::time(nullptr));
  return R"({"name":"Studio Mac mini","ip":"192.168.1.20","port":47821,"version":"1.0.0",)"
         R"("code":"7HQ2ZP","secs_left":287,"code_ttl":300,"enabled":true,)"
         R"("wifi_enabled":true,"net_status":"on","ble_enabled":true,"ble_status":"on",)"
         R"("autostart":false,"pair_link":"https://tavrinel.example/p#7HQ2ZP",)"
         R"("devices":[{"id":"d1","name":"Ann's iPhone","connected":true,"via":"wifi",)"
         R"("last_seen":0},{"id":"d2","name":"Pixel 8","connected":true,"via":"bluetooth",)"
         R"("last_seen":0},{"id":"d3","name":"Old phone","connected":false,"last_seen":)" +
         std::to_string(now - 7200) +
         R"(}],"pending":[{"id":"r1","name":"Tom's Galaxy"}],"input_allowed":false,)"
         R"("update_check":"latest"})";
}

void print_event(const char* event) {
  std::printf("event %s\n", event);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  bool reveal = false;
  std::string snapshot = fixture();
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--reveal") == 0) {
      reveal = true;
    } else if (std::strcmp(argv[i], "--snapshot") == 0 && i + 1 < argc) {
      std::ifstream file(argv[++i]);
      std::stringstream text;
      text << file.rdbuf();
      if (!file) {
        std::fprintf(stderr, "popover-demo: cannot read %s\n", argv[i]);
        return 2;
      }
      snapshot = text.str();
    } else {
      std::fprintf(stderr, "usage: popover-demo [--reveal] [--snapshot FILE]\n");
      return 2;
    }
  }
  if (!gtk_init_check()) {
    std::fprintf(stderr, "popover-demo: no display\n");
    return 1;
  }
  if (!tavrinel_popover_init(print_event, nullptr, 0)) {
    std::fprintf(stderr, "popover-demo: the popover does not run on this system version\n");
    return 1;
  }
  tavrinel_popover_update(snapshot.c_str());
  tavrinel_popover_show();
  if (reveal) {
    tavrinel::popover::shared_popover()->model().set_revealed(true);
  }
  std::printf("ready\n");
  std::fflush(stdout);
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  g_main_loop_run(loop);
  g_main_loop_unref(loop);
  return 0;
}
