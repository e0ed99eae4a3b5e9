// The popover's panel on a real X server (Xvfb started by the test), driven through the C
// interface in a GTK main loop: accessibility properties, one event per click (clicks by
// xdotool), switches that hold the snapshot's state, the panel's width and row heights, hover
// highlighting, focus loss, Escape and the reopen guard.

#include "popover/gtk_face.h"
#include "platform/events/x11_event_poster.h"
#include "platform/os_version/fake_os_version.h"
#include "popover/module.h"
#include "popover/style.h"
#include "popover/tavrinel_popover.h"
#include "testing/test_dirs.h"
#include "tests/popover/desktop_fixture.h"
#include "tests/popover/panel_events.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <cairo.h>

#include <array>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tavrinel::popover {
namespace {

using namespace std::chrono_literals;
using testing::g_events;
using testing::popover_window;
using testing::pump_for;
using testing::pump_until;
using testing::record;
using testing::run;

std::string snapshot(bool enabled) {
  return std::string(R"({"name":"Studio","ip":"10.0.0.7","port":47821,"version":"1.0.0",)") +
         R"("code":"7HQ2ZP","secs_left":287,"code_ttl":300,"enabled":)" +
         (enabled ? "true" : "false") +
         R"(,"wifi_enabled":true,"net_status":"on","ble_enabled":true,"ble_status":"on",)"
         R"("autostart":false,"pair_link":"https://tavrinel.example/p#7HQ2ZP",)"
         R"("devices":[{"id":"d1","name":"Ann's phone","connected":true,"via":"bluetooth",)"
         R"("last_seen":0},{"id":"d2","name":"Old phone","connected":false,"last_seen":0}],)"
         R"("pending":[{"id":"r1","name":"Tom's phone"}],"input_allowed":false})";
}

// `text` with every `from` replaced by `to`.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// The switches of a host that acts on every event and pushes a snapshot, as the core does.
struct Host {
  bool enabled = true;
  bool wifi = true;
  bool bluetooth = true;
  bool apps = true;
  bool autostart = false;
};

std::string host_snapshot(const Host& host) {
  auto word = [](bool on) { return on ? std::string("true") : std::string("false"); };
  return R"({"name":"Studio","ip":"10.0.0.7","port":47821,"version":"1.0.0","code":"7HQ2ZP",)"
         R"("secs_left":287,"code_ttl":300,"enabled":)" +
         word(host.enabled) + R"(,"wifi_enabled":)" + word(host.wifi) +
         R"(,"net_status":"on","ble_enabled":)" + word(host.bluetooth) +
         R"(,"ble_status":"on","apps_enabled":)" + word(host.apps) + R"(,"autostart":)" +
         word(host.autostart) +
         R"(,"pair_link":"https://tavrinel.example/p#7HQ2ZP","devices":[],"pending":[]})";
}

// A snapshot with `count` paired phones and nothing pending.
std::string phones_snapshot(int count) {
  std::string devices;
  for (int i = 0; i < count; ++i) {
    devices += std::string(i == 0 ? "" : ",") + R"({"id":"p)" + std::to_string(i) +
               R"(","name":"Phone )" + std::to_string(i + 1) + R"(","connected":)" +
               (i % 2 == 0 ? "true" : "false") + R"(,"via":"wifi","last_seen":0})";
  }
  return R"({"name":"Studio","ip":"10.0.0.7","port":47821,"version":"1.0.0","code":"7HQ2ZP",)"
         R"("secs_left":287,"code_ttl":300,"enabled":true,"wifi_enabled":true,)"
         R"("net_status":"on","ble_enabled":true,"ble_status":"on","autostart":false,)"
         R"("pair_link":"https://tavrinel.example/p#7HQ2ZP","devices":[)" +
         devices + R"(],"pending":[]})";
}

GtkWidget* find_named(GtkWidget* from, const std::string& name) {
  if (from == nullptr) {
    return nullptr;
  }
  if (name == gtk_widget_get_name(from)) {
    return from;
  }
  for (GtkWidget* child = gtk_widget_get_first_child(from); child != nullptr;
       child = gtk_widget_get_next_sibling(child)) {
    if (GtkWidget* found = find_named(child, name)) {
      return found;
    }
  }
  return nullptr;
}

// A node of the panel by its path of keys, e.g. {"phone:d1", "remove"}.
GtkWidget* node(const std::vector<std::string>& path) {
  GtkWidget* at = GTK_WIDGET(popover_window());
  for (const std::string& key : path) {
    at = find_named(at, "popover-node:" + key);
  }
  return at;
}

// Waits until the panel's window has been laid out and painted once more from now: what a
// showing or a snapshot changed is then in place, however late a loaded machine's frames come.
bool wait_painted() {
  GtkWidget* window = GTK_WIDGET(popover_window());
  GdkFrameClock* clock = window != nullptr ? gtk_widget_get_frame_clock(window) : nullptr;
  if (clock == nullptr) {
    return false;
  }
  int painted = 0;
  const gulong handler = g_signal_connect_swapped(
      clock, "after-paint", G_CALLBACK(+[](int* count) { ++*count; }), &painted);
  gtk_widget_queue_draw(window);
  const bool done = pump_until([&] { return painted > 0; });
  g_signal_handler_disconnect(clock, handler);
  return done;
}

std::string label_of(GtkWidget* widget) {
  char* wrong =
      gtk_test_accessible_check_property(GTK_ACCESSIBLE(widget), GTK_ACCESSIBLE_PROPERTY_LABEL, "");
  std::string value = wrong != nullptr ? wrong : "";
  g_free(wrong);
  return value;
}

class PanelOnX : public ::testing::Test {
 protected:
  void SetUp() override {
    xvfb_ = testing::start_xvfb(display_, "1280x1000x24");
    if (!xvfb_) {
      if (testing::under_ci()) {
        FAIL() << "Xvfb cannot start";
      }
      GTEST_SKIP() << "Xvfb cannot start here";
    }
    home_ =
        std::filesystem::temp_directory_path() / ("tavrinel-panel-" + std::to_string(::getpid()));
    std::filesystem::create_directories(home_);
    ::setenv("HOME", home_.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home_ / "config").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", home_.c_str(), 1);
    ::setenv("DISPLAY", display_.c_str(), 1);
    ::unsetenv("WAYLAND_DISPLAY");
    ::unsetenv("TAVRINEL_OS_VERSION");
    ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (home_ / "no-bus").string()).c_str(), 1);
    ::setenv("GSETTINGS_BACKEND", "memory", 1);
    // The software renderer: no GL driver to load on a virtual X server.
    ::setenv("GSK_RENDERER", "cairo", 1);
    // GTK's own test context instead of an accessibility bus that it would start and wait for.
    ::setenv("GTK_A11Y", "test", 1);
    ::setenv("NO_AT_BRIDGE", "1", 1);
    testing::make_criticals_fatal();
    ASSERT_TRUE(gtk_init_check());
    Services services = linux_services();
    services.make_face = gtk_faces(nullptr);
    use_services(services);
    g_events.clear();
    ASSERT_TRUE(tavrinel_popover_init(record, nullptr, 0));
    tavrinel_popover_update(snapshot(true).c_str());
    tavrinel_popover_show();
    ASSERT_TRUE(pump_until([] {
      GtkWindow* window = popover_window();
      return window != nullptr && gtk_widget_get_mapped(GTK_WIDGET(window)) &&
             gtk_window_is_active(window);
    }));
    ASSERT_TRUE(wait_painted());
  }

  void TearDown() override {
    reset_module();
    pump_for(50ms);
    std::error_code ignored;
    std::filesystem::remove_all(home_, ignored);
  }

  // The screen position of a widget's centre: the panel sits at the top right of the screen,
  // 368 from the right edge, since no tray reported a position.
  static std::pair<int, int> centre(GtkWidget* widget) {
    graphene_point_t in{static_cast<float>(gtk_widget_get_width(widget)) / 2,
                        static_cast<float>(gtk_widget_get_height(widget)) / 2};
    graphene_point_t out{};
    EXPECT_TRUE(gtk_widget_compute_point(widget, GTK_WIDGET(popover_window()), &in, &out));
    return {1280 - 368 + static_cast<int>(out.x), static_cast<int>(out.y)};
  }

  static void click(GtkWidget* widget) {
    auto [x, y] = centre(widget);
    ASSERT_TRUE(run({"xdotool", "mousemove", std::to_string(x), std::to_string(y), "click", "1"}));
    pump_for(300ms);
  }

  // The panel as it is on the screen, for looking at: build/<name>.png.
  static void screenshot(const std::string& name) {
    pump_for(300ms);
    EXPECT_TRUE(run({"import", "-window", "root", "-crop", "368x1000+912+0",
                     (test::binary_dir() / (name + ".png")).string()}));
  }

  static void point_at(GtkWidget* widget) {
    auto [x, y] = centre(widget);
    ASSERT_TRUE(run({"xdotool", "mousemove", std::to_string(x), std::to_string(y)}));
    pump_for(300ms);
  }

  std::string display_;
  std::unique_ptr<testing::Child> xvfb_;
  std::filesystem::path home_;
};

TEST_F(PanelOnX, AccessibilityProperties) {
  EXPECT_EQ(label_of(node({"header", "switch"})), "Accept connections");
  EXPECT_EQ(label_of(node({"phone:d1", "remove"})), "Remove Ann's phone");
  EXPECT_EQ(label_of(node({"phone:d1", "state"})), "Connected over Bluetooth");
  EXPECT_EQ(label_of(node({"phone:d2", "state"})), "Never connected");
  EXPECT_EQ(label_of(node({"wifi", "switch"})), "Use Wi\u2011Fi");
  // The state line is one element: its text and glyph are hidden from assistive technology.
  GtkWidget* state_text = node({"phone:d1", "state", "text"});
  ASSERT_NE(state_text, nullptr);
  char* wrong = gtk_test_accessible_check_state(GTK_ACCESSIBLE(state_text),
                                                GTK_ACCESSIBLE_STATE_HIDDEN, TRUE);
  EXPECT_EQ(wrong, nullptr) << wrong;
  g_free(wrong);

  tavrinel::popover::shared_popover()->model().set_revealed(true);
  ASSERT_TRUE(pump_until([] { return node({"qr", "image"}) != nullptr; }));
  screenshot("popover_code_and_request");
  EXPECT_EQ(label_of(node({"qr", "image"})), "QR code for pairing");
  EXPECT_EQ(label_of(node({"pairing", "title", "close"})), "Hide code and QR");
  // Texts are never read as markup.
  EXPECT_STREQ(gtk_label_get_text(GTK_LABEL(node({"code"}))), "7HQ 2ZP");
  EXPECT_FALSE(gtk_label_get_use_markup(GTK_LABEL(node({"header", "name"}))));
}

// Waits for `count` events, then a while longer so that a second event would be seen too.
void await_events(std::size_t count) {
  pump_until([count] { return g_events.size() >= count; });
  pump_for(300ms);
}

std::string button_title(GtkWidget* button) {
  return gtk_label_get_text(GTK_LABEL(gtk_button_get_child(GTK_BUTTON(button))));
}

TEST_F(PanelOnX, ClickSendsExactlyOneEvent) {
  click(node({"quit"}));
  await_events(1);
  EXPECT_EQ(g_events, (std::vector<std::string>{R"({"a":"quit"})"}));
  g_events.clear();
  click(node({"pending:r1", "deny"}));
  await_events(1);
  EXPECT_EQ(g_events, (std::vector<std::string>{R"({"a":"answer","allow":false,"id":"r1"})"}));
  g_events.clear();
  // Remove arms first and sends nothing; the second press within the 3 s of the arming sends.
  // That press is posted from this process, as soon as the arming shows: one through a new
  // xdotool process takes longer. Still, a loaded machine can hold any press past those 3 s, and
  // then it only arms again: each press is waited for until the button has taken it, and one
  // that armed again is followed by another.
  auto poster = platform::make_x11_event_poster(display_);
  ASSERT_TRUE(poster) << poster.error().message;
  auto source = (*poster)->create_source(platform::EventSourceState::HidSystem);
  ASSERT_NE(source, nullptr);
  GtkWidget* remove = node({"phone:d1", "remove"});
  int presses = 0;
  const gulong counting = g_signal_connect_swapped(
      remove, "clicked", G_CALLBACK(+[](int* count) { ++*count; }), &presses);
  click(remove);
  ASSERT_TRUE(pump_until([&] { return presses == 1; }));
  EXPECT_TRUE(g_events.empty()) << "the first press sent";
  for (int attempt = 0; attempt < 5 && g_events.empty(); ++attempt) {
    ASSERT_TRUE(pump_until([&] { return button_title(remove) == "Confirm"; }));
    const auto [x, y] = centre(remove);
    const int before = presses;
    for (platform::MouseEventType type :
         {platform::MouseEventType::LeftMouseDown, platform::MouseEventType::LeftMouseUp}) {
      platform::MouseEvent press;
      press.type = type;
      press.location = {static_cast<double>(x), static_cast<double>(y)};
      press.click_state = 1;
      ASSERT_TRUE(source->post_mouse(press));
    }
    ASSERT_TRUE(pump_until([&] { return presses > before; }));
  }
  g_signal_handler_disconnect(remove, counting);
  await_events(1);
  EXPECT_EQ(g_events, (std::vector<std::string>{R"({"a":"remove","id":"d1"})"}));
}

TEST_F(PanelOnX, SwitchHoldsItsStateUntilTheSnapshotChanges) {
  GtkWidget* toggle = node({"header", "switch"});
  ASSERT_TRUE(gtk_switch_get_active(GTK_SWITCH(toggle)));
  click(toggle);
  await_events(1);
  EXPECT_EQ(g_events, (std::vector<std::string>{R"({"a":"enabled","on":false})"}));
  EXPECT_TRUE(gtk_switch_get_active(GTK_SWITCH(toggle)));
  EXPECT_TRUE(gtk_switch_get_state(GTK_SWITCH(toggle)));
  tavrinel_popover_update(snapshot(true).c_str());  // the host ignored it: nothing moves
  ASSERT_TRUE(wait_painted());
  EXPECT_TRUE(gtk_switch_get_active(GTK_SWITCH(toggle)));
  tavrinel_popover_update(snapshot(false).c_str());
  pump_until([&] { return !gtk_switch_get_active(GTK_SWITCH(toggle)); });
  EXPECT_FALSE(gtk_switch_get_active(GTK_SWITCH(toggle)));
  EXPECT_FALSE(gtk_switch_get_state(GTK_SWITCH(toggle)));
  EXPECT_EQ(g_events.size(), 1u);  // moving it from a snapshot sends nothing
}

TEST_F(PanelOnX, WidthAndRowHeights) {
  EXPECT_EQ(gtk_widget_get_width(GTK_WIDGET(popover_window())), 360);
  for (const char* id : {"phone:d1", "phone:d2"}) {
    GtkWidget* row = node({id});
    ASSERT_NE(row, nullptr);
    const int height = gtk_widget_get_height(row) + gtk_widget_get_margin_top(row) +
                       gtk_widget_get_margin_bottom(row);
    EXPECT_LE(height, 46) << id;
    EXPECT_GE(height, 34) << id;
  }
  for (const char* key : {"wifi", "bluetooth", "apps", "login", "update", "quit"}) {
    EXPECT_GE(gtk_widget_get_height(node({key})), 36) << key;
  }
}

TEST_F(PanelOnX, HoverFollowsThePointerAndFocus) {
  GtkWidget* quit = node({"quit"});
  GtkWidget* wifi = node({"wifi"});
  point_at(quit);
  pump_until([&] { return gtk_widget_has_css_class(quit, "hover"); });
  EXPECT_TRUE(gtk_widget_has_css_class(quit, "hover"));
  point_at(wifi);  // a row without an action never lights up
  pump_until([&] { return !gtk_widget_has_css_class(quit, "hover"); });
  EXPECT_FALSE(gtk_widget_has_css_class(quit, "hover"));
  EXPECT_FALSE(gtk_widget_has_css_class(wifi, "hover"));
  point_at(quit);
  ASSERT_TRUE(pump_until([&] { return gtk_widget_has_css_class(quit, "hover"); }));

  // Another window takes the focus while the pointer rests on the row: the highlight goes at
  // once, and the panel hides.
  GtkWidget* other = gtk_window_new();
  gtk_window_set_title(GTK_WINDOW(other), "Other");
  gtk_window_present(GTK_WINDOW(other));
  pump_for(300ms);
  ASSERT_TRUE(run({"xdotool", "search", "--name", "^Other$", "windowfocus"}));
  pump_until([&] { return !gtk_widget_get_visible(GTK_WIDGET(popover_window())); });
  EXPECT_FALSE(gtk_widget_has_css_class(quit, "hover"));
  EXPECT_FALSE(gtk_widget_get_visible(GTK_WIDGET(popover_window())));
  gtk_window_destroy(GTK_WINDOW(other));
}

TEST_F(PanelOnX, EscapeHidesAndAToggleRightAfterDoesNotReopen) {
  ASSERT_TRUE(run({"xdotool", "key", "Escape"}));
  ASSERT_TRUE(pump_until([] { return !gtk_widget_get_visible(GTK_WIDGET(popover_window())); }));
  tavrinel_popover_toggle();  // within 0.4 s of the hide: nothing, and no "opened"
  EXPECT_FALSE(gtk_widget_get_visible(GTK_WIDGET(popover_window())));
  EXPECT_TRUE(g_events.empty());
  pump_for(450ms);
  tavrinel_popover_toggle();
  EXPECT_TRUE(gtk_widget_get_visible(GTK_WIDGET(popover_window())));
  EXPECT_EQ(g_events, (std::vector<std::string>{R"({"a":"opened"})"}));
  // Every opening starts on the prompt.
  EXPECT_FALSE(shared_popover()->model().revealed());
}

TEST_F(PanelOnX, KeysTypedAfterClicksChangeNothing) {
  GtkWindow* window = popover_window();
  EXPECT_EQ(gtk_window_get_focus(window), nullptr);  // nothing holds the focus when it shows
  // The user allows a phone and turns a switch; the phone then types text.
  click(node({"pending:r1", "allow"}));
  click(node({"wifi", "switch"}));
  await_events(2);
  EXPECT_EQ(g_events, (std::vector<std::string>{R"({"a":"answer","allow":true,"id":"r1"})",
                                                R"({"a":"wifi","on":false})"}));
  g_events.clear();
  ASSERT_TRUE(run({"xdotool", "type", "--delay", "15", "hi there"}));
  ASSERT_TRUE(run({"xdotool", "key", "Return", "space", "Tab", "space", "Return"}));
  pump_for(500ms);
  EXPECT_TRUE(g_events.empty());
  EXPECT_TRUE(gtk_switch_get_active(GTK_SWITCH(node({"header", "switch"}))));
  EXPECT_TRUE(gtk_widget_get_visible(GTK_WIDGET(window)));
  // The panel's own keys still work.
  ASSERT_TRUE(run({"xdotool", "key", "ctrl+q"}));
  await_events(1);
  EXPECT_EQ(g_events, (std::vector<std::string>{R"({"a":"quit"})"}));
  ASSERT_TRUE(run({"xdotool", "key", "Escape"}));
  EXPECT_TRUE(pump_until([&] { return !gtk_widget_get_visible(GTK_WIDGET(window)); }));
}

void collect_labels(GtkWidget* from, std::vector<GtkLabel*>& labels) {
  if (GTK_IS_LABEL(from)) {
    labels.push_back(GTK_LABEL(from));
  }
  for (GtkWidget* child = gtk_widget_get_first_child(from); child != nullptr;
       child = gtk_widget_get_next_sibling(child)) {
    collect_labels(child, labels);
  }
}

// The names of the panel's labels that have text selected.
std::vector<std::string> selected_labels() {
  std::vector<GtkLabel*> labels;
  collect_labels(GTK_WIDGET(popover_window()), labels);
  std::vector<std::string> selected;
  for (GtkLabel* label : labels) {
    if (gtk_label_get_selection_bounds(label, nullptr, nullptr)) {
      selected.push_back(gtk_label_get_text(label));
    }
  }
  return selected;
}

// The text on the display's clipboard, read through GDK.
std::string clipboard_text() {
  // Shared with the callback, which may come after this gave up waiting.
  using Text = std::shared_ptr<std::optional<std::string>>;
  Text text = std::make_shared<std::optional<std::string>>();
  gdk_clipboard_read_text_async(
      gdk_display_get_clipboard(gdk_display_get_default()), nullptr,
      +[](GObject* clipboard, GAsyncResult* result, gpointer into) {
        std::unique_ptr<Text> held(static_cast<Text*>(into));
        char* read = gdk_clipboard_read_text_finish(GDK_CLIPBOARD(clipboard), result, nullptr);
        **held = read != nullptr ? read : "";
        g_free(read);
      },
      new Text(text));
  pump_until([&] { return text->has_value(); });
  return text->value_or("");
}

// Tabs typed on a phone reach the panel through the input layer: no label takes the focus, so
// none gets its text selected. The pointer still selects the code and the address.
TEST_F(PanelOnX, TabsFromAPhoneSelectNoLabel) {
  shared_popover()->model().set_revealed(true);
  ASSERT_TRUE(pump_until([] { return node({"address", "value"}) != nullptr; }));
  ASSERT_TRUE(wait_painted());
  GtkWindow* window = popover_window();
  ASSERT_TRUE(gtk_window_is_active(window));
  // Counts the Tabs as they reach the panel, ahead of its own handling.
  int tabs = 0;
  GtkEventController* keys = gtk_event_controller_key_new();
  gtk_event_controller_set_propagation_phase(keys, GTK_PHASE_CAPTURE);
  g_signal_connect(keys, "key-pressed",
                   G_CALLBACK(+[](GtkEventControllerKey*, guint keyval, guint, GdkModifierType,
                                  int* count) -> gboolean {
                     *count += keyval == GDK_KEY_Tab ? 1 : 0;
                     return FALSE;
                   }),
                   &tabs);
  gtk_widget_add_controller(GTK_WIDGET(window), keys);
  auto poster = platform::make_x11_event_poster(display_);
  ASSERT_TRUE(poster) << poster.error().message;
  auto source = (*poster)->create_source(platform::EventSourceState::HidSystem);
  ASSERT_NE(source, nullptr);
  constexpr std::uint16_t kTabKey = 48;  // the Mac's virtual key code of Tab
  // Once past each label, and round again.
  for (int press = 1; press <= 4; ++press) {
    for (bool down : {true, false}) {
      platform::KeyboardEvent tab;
      tab.key_code = kTabKey;
      tab.down = down;
      ASSERT_TRUE(source->post_keyboard(tab));
    }
    ASSERT_TRUE(pump_until([&] { return tabs == press; })) << press;
    pump_for(100ms);
    EXPECT_EQ(selected_labels(), std::vector<std::string>{}) << "after Tab " << press;
    EXPECT_EQ(gtk_window_get_focus(window), nullptr) << "after Tab " << press;
  }
  gtk_widget_remove_controller(GTK_WIDGET(window), keys);

  for (const std::vector<std::string>& path :
       {std::vector<std::string>{"code"}, std::vector<std::string>{"address", "value"}}) {
    GtkWidget* label = node(path);
    ASSERT_NE(label, nullptr) << path.front();
    auto [x, y] = centre(label);
    const int half = gtk_widget_get_width(label) / 2 - 2;
    ASSERT_TRUE(run({"xdotool", "mousemove", std::to_string(x - half), std::to_string(y),
                     "mousedown", "1", "mousemove", std::to_string(x), std::to_string(y),
                     "mousemove", std::to_string(x + half), std::to_string(y), "mouseup", "1"}));
    EXPECT_TRUE(pump_until([&] {
      return gtk_label_get_selection_bounds(GTK_LABEL(label), nullptr, nullptr);
    })) << path.front();
  }
  screenshot("popover_address_selected");
  // Ctrl+C copies the selection, though the label has no focus.
  ASSERT_TRUE(run({"xdotool", "key", "ctrl+c"}));
  EXPECT_TRUE(pump_until([] { return clipboard_text() == "10.0.0.7:47821"; }));
}

TEST_F(PanelOnX, EverySwitchClickCountsWhileSnapshotsArrive) {
  Host host;
  tavrinel_popover_update(host_snapshot(host).c_str());
  ASSERT_TRUE(wait_painted());
  screenshot("popover_idle");
  // Snapshots arrive faster than a switch's flip animation, so every click overlaps one. They
  // wait for the frames, which move the animation, however slow a rebuild is.
  struct Feed {
    guint source;
    ~Feed() { g_source_remove(source); }
  } feed{g_timeout_add_full(
      G_PRIORITY_DEFAULT_IDLE, 40,
      [](gpointer data) -> gboolean {
        tavrinel_popover_update(host_snapshot(*static_cast<Host*>(data)).c_str());
        return G_SOURCE_CONTINUE;
      },
      &host, nullptr)};
  struct Case {
    const char* row;
    const char* action;
    bool Host::*value;
  };
  const Case cases[] = {{"header", "enabled", &Host::enabled},
                        {"wifi", "wifi", &Host::wifi},
                        {"bluetooth", "bluetooth", &Host::bluetooth},
                        {"apps", "apps", &Host::apps},
                        {"login", "autostart", &Host::autostart}};
  // Each switch off and on again; a click never follows one on the same switch, so no two make
  // a double click.
  for (int round = 0; round < 2; ++round) {
    for (const Case& c : cases) {
      GtkWidget* toggle = node({c.row, "switch"});
      ASSERT_NE(toggle, nullptr) << c.row;
      const bool wanted = !(host.*c.value);
      g_events.clear();
      auto [x, y] = centre(toggle);
      ASSERT_TRUE(
          run({"xdotool", "mousemove", std::to_string(x), std::to_string(y), "click", "1"}));
      pump_until([] { return !g_events.empty(); });
      ASSERT_EQ(g_events,
                (std::vector<std::string>{std::string(R"({"a":")") + c.action + R"(","on":)" +
                                          (wanted ? "true" : "false") + "}"}))
          << c.row << " round " << round;
      // The host acts and pushes its new state at once; the switch follows it.
      host.*c.value = wanted;
      tavrinel_popover_update(host_snapshot(host).c_str());
      ASSERT_TRUE(
          pump_until([&] { return gtk_switch_get_active(GTK_SWITCH(toggle)) == wanted; }))
          << c.row << " round " << round;
    }
  }
  pump_for(300ms);
  EXPECT_EQ(g_events.size(), 1u);  // no click was reported twice
}

TEST_F(PanelOnX, PhoneListIs48PerPhoneUpToFour) {
  for (int count : {1, 2, 4, 5, 3, 1}) {
    tavrinel_popover_update(phones_snapshot(count).c_str());
    const int expected = 48 * std::min(count, 4);
    EXPECT_TRUE(pump_until(
        [&] {
          return gtk_widget_get_height(node({"phones", "list"})) == expected;
        }))
        << count << " phones: " << gtk_widget_get_height(node({"phones", "list"}));
    if (count == 4) {
      screenshot("popover_four_phones");
    }
  }
}

TEST_F(PanelOnX, NamesKeepToOneLineAndTheCodeGroupsCharacters) {
  const std::vector<std::vector<std::string>> names = {
      {"header", "name"}, {"pending:r1", "name"}, {"phone:d1", "name"}};
  std::vector<int> one_line;
  for (const auto& path : names) {
    one_line.push_back(gtk_widget_get_height(node(path)));
  }
  std::string broken = replaced(snapshot(true), R"("name":"Studio")", R"("name":"Studio\nMac")");
  broken = replaced(broken, "Tom's phone", R"(Tom's\nphone)");
  broken = replaced(broken, "Ann's phone", R"(Ann's\nphone)");
  broken = replaced(broken, R"("code":"7HQ2ZP")", R"("code":"\u00c4\u00d6\u00dc123")");
  tavrinel_popover_update(broken.c_str());
  shared_popover()->model().set_revealed(true);
  ASSERT_TRUE(pump_until([] { return node({"code"}) != nullptr; }));
  ASSERT_TRUE(wait_painted());
  for (std::size_t i = 0; i < names.size(); ++i) {
    GtkWidget* label = node(names[i]);
    EXPECT_EQ(gtk_widget_get_height(label), one_line[i]) << names[i].front();
  }
  EXPECT_STREQ(gtk_label_get_text(GTK_LABEL(node({"code"}))), "\u00c4\u00d6\u00dc 123");
  // A name too long for its row ends in an ellipsis on its one line.
  tavrinel_popover_update(
      replaced(snapshot(true), R"("name":"Studio")",
               R"("name":"The computer in the studio at the far end of the long corridor")")
          .c_str());
  ASSERT_TRUE(pump_until([] {
    return std::string_view(gtk_label_get_text(GTK_LABEL(node({"header", "name"})))).ends_with(
        "long corridor");
  }));
  ASSERT_TRUE(wait_painted());
  GtkWidget* header_name = node({"header", "name"});
  EXPECT_TRUE(pango_layout_is_ellipsized(gtk_label_get_layout(GTK_LABEL(header_name))));
  EXPECT_EQ(gtk_widget_get_height(header_name), one_line[0]);
}

// A widget drawn on its own, its border box from (0, 0).
struct Drawing {
  int width = 0;
  int height = 0;
  std::vector<std::uint32_t> pixels;  // premultiplied ARGB

  // Straight-alpha RGBA of the pixel at (x, y).
  // Outside the drawing (a widget not laid out yet draws nothing): {-1, -1, -1, -1}, which no
  // check takes for a drawn pixel.
  std::array<int, 4> at(int x, int y) const {
    if (x < 0 || y < 0 || x >= width || y >= height) {
      return {-1, -1, -1, -1};
    }
    const std::uint32_t p = pixels[static_cast<std::size_t>(y) * width + x];
    const int a = static_cast<int>(p >> 24);
    auto straight = [a](std::uint32_t c) {
      return a == 0 ? 0 : static_cast<int>((c * 255 + a / 2) / a);
    };
    return {straight((p >> 16) & 0xff), straight((p >> 8) & 0xff), straight(p & 0xff), a};
  }
};

Drawing draw(GtkWidget* widget) {
  GdkPaintable* paintable = gtk_widget_paintable_new(widget);
  Drawing drawing;
  drawing.width = gdk_paintable_get_intrinsic_width(paintable);
  drawing.height = gdk_paintable_get_intrinsic_height(paintable);
  GtkSnapshot* snapshot = gtk_snapshot_new();
  gdk_paintable_snapshot(paintable, snapshot, drawing.width, drawing.height);
  GskRenderNode* nodes = gtk_snapshot_free_to_node(snapshot);
  cairo_surface_t* surface =
      cairo_image_surface_create(CAIRO_FORMAT_ARGB32, drawing.width, drawing.height);
  cairo_t* cr = cairo_create(surface);
  if (nodes != nullptr) {
    gsk_render_node_draw(nodes, cr);
    gsk_render_node_unref(nodes);
  }
  cairo_destroy(cr);
  cairo_surface_flush(surface);
  const int stride = cairo_image_surface_get_stride(surface);
  for (int y = 0; y < drawing.height; ++y) {
    const auto* row = reinterpret_cast<const std::uint32_t*>(
        cairo_image_surface_get_data(surface) + static_cast<std::ptrdiff_t>(y) * stride);
    drawing.pixels.insert(drawing.pixels.end(), row, row + drawing.width);
  }
  cairo_surface_destroy(surface);
  g_object_unref(paintable);
  return drawing;
}

GtkWidget* child_named(GtkWidget* parent, const char* css_name) {
  for (GtkWidget* child = gtk_widget_get_first_child(parent); child != nullptr;
       child = gtk_widget_get_next_sibling(child)) {
    if (std::string(gtk_widget_get_css_name(child)) == css_name) {
      return child;
    }
  }
  return nullptr;
}

// Every switch's knob is the stylesheet's white, with no border, inside its track: off, on,
// disabled and under the pointer, whatever the theme draws for a knob.
TEST_F(PanelOnX, SwitchKnobsAreWhiteAndInsideTheirTracks) {
  Host host;
  host.apps = false;
  host.bluetooth = false;  // and with no adapter, disabled
  tavrinel_popover_update(
      replaced(host_snapshot(host), R"("ble_status":"on")", R"("ble_status":"unavailable")")
          .c_str());
  ASSERT_TRUE(pump_until([] {
    GtkWidget* bluetooth = node({"bluetooth", "switch"});
    return bluetooth != nullptr && !gtk_widget_get_sensitive(bluetooth);
  }));
  screenshot("popover_switches");
  struct Case {
    const char* row;
    bool hovered;
  };
  const Case cases[] = {{"header", false}, {"wifi", false}, {"bluetooth", false},
                        {"apps", false},   {"login", true}, {"wifi", true}};
  for (const Case& c : cases) {
    GtkWidget* row = node({c.row});
    GtkWidget* toggle = node({c.row, "switch"});
    ASSERT_NE(toggle, nullptr) << c.row;
    GtkWidget* knob = child_named(toggle, "slider");
    ASSERT_NE(knob, nullptr) << c.row;
    if (c.hovered) {
      point_at(toggle);
      ASSERT_TRUE(pump_until([&] {
        return (gtk_widget_get_state_flags(toggle) & GTK_STATE_FLAG_PRELIGHT) != 0;
      })) << c.row;
    }
    graphene_rect_t track{};
    graphene_rect_t knob_box{};
    Drawing drawing;
    // A switch that a snapshot flipped slides its knob over a few frames, which come late on a
    // loaded machine: the knob is looked at once it is drawn where its box is.
    const bool settled = pump_until(
        [&] {
          if (!gtk_widget_compute_bounds(toggle, row, &track) ||
              !gtk_widget_compute_bounds(knob, row, &knob_box)) {
            return false;
          }
          drawing = draw(row);
          const auto centre =
              drawing.at(static_cast<int>(knob_box.origin.x + knob_box.size.width / 2),
                         static_cast<int>(knob_box.origin.y + knob_box.size.height / 2));
          return centre[0] == 255 && centre[1] == 255 && centre[2] == 255 && centre[3] > 0;
        });
    const std::string which = std::string(c.row) + (c.hovered ? " under the pointer" : "");
    ASSERT_TRUE(settled) << which << ": no white knob drawn where its box is";
    // The knob's box lies inside the track with room on every side.
    EXPECT_GE(knob_box.origin.y, track.origin.y + 1) << which;
    EXPECT_LE(knob_box.origin.y + knob_box.size.height, track.origin.y + track.size.height - 1)
        << which;
    EXPECT_GE(knob_box.origin.x, track.origin.x + 1) << which;
    EXPECT_LE(knob_box.origin.x + knob_box.size.width, track.origin.x + track.size.width - 1)
        << which;
    // Drawn in the row: white through the knob from its centre to near its edge, and nothing
    // above or below the track.
    const int x = static_cast<int>(knob_box.origin.x + knob_box.size.width / 2);
    const int y = static_cast<int>(knob_box.origin.y + knob_box.size.height / 2);
    const int reach = static_cast<int>(knob_box.size.height / 2) - 2;
    // A disabled switch is drawn whole at a lower opacity, its knob still white.
    const int alpha = gtk_widget_get_sensitive(toggle) ? 255 : drawing.at(x, y)[3];
    EXPECT_GT(alpha, 0) << which;
    for (int dy : {-reach, 0, reach}) {
      EXPECT_EQ(drawing.at(x, y + dy), (std::array<int, 4>{255, 255, 255, alpha}))
          << which << " at " << dy << " from the centre";
    }
    const int above = static_cast<int>(track.origin.y) - 1;
    const int below = static_cast<int>(track.origin.y + track.size.height);
    ASSERT_GE(above, 0) << which;
    ASSERT_LT(below, drawing.height) << which;
    EXPECT_EQ(drawing.at(x, above)[3], 0) << which << " above the track";
    EXPECT_EQ(drawing.at(x, below)[3], 0) << which << " below the track";
  }
}

TEST_F(PanelOnX, CardsAndButtonsAreDrawnInTheSystemsLook) {
  struct Drawn {
    std::array<int, 4> allow_corner, allow_inside, card;
  };
  std::map<int, Drawn> drawn;
  for (int major : {13, 14, 25, 26}) {
    Services services = linux_services();
    services.make_face = gtk_faces(nullptr);
    services.os_version =
        std::make_shared<platform::FakeOsVersionSource>(platform::OsVersion{major, 0, 0});
    use_services(services);
    ASSERT_TRUE(tavrinel_popover_init(record, nullptr, 0));
    tavrinel_popover_update(snapshot(true).c_str());
    tavrinel_popover_show();
    ASSERT_TRUE(pump_until([] {
      GtkWindow* window = popover_window();
      return window != nullptr && gtk_widget_get_mapped(GTK_WIDGET(window));
    }));
    ASSERT_TRUE(wait_painted());
    GtkWidget* allow = node({"pending:r1", "allow"});
    GtkWidget* card = node({"pending:r1"});
    ASSERT_NE(allow, nullptr);
    ASSERT_NE(card, nullptr);
    const Drawing button = draw(allow);
    const Drawing panel = draw(card);
    drawn[major] = {button.at(2, 2), button.at(4, button.height / 2),
                    panel.at(panel.width - 5, panel.height / 2)};
  }
  const Color tint = accent();
  for (const auto& [major, d] : drawn) {
    // Every prominent button is filled with the accent.
    EXPECT_EQ(d.allow_inside, (std::array<int, 4>{tint.red, tint.green, tint.blue, 255})) << major;
  }
  // 13 keeps the system's rounded rectangle, so its corner is filled; from 14 on a capsule.
  EXPECT_EQ(drawn[13].allow_corner[3], 255);
  for (int major : {14, 25, 26}) {
    EXPECT_EQ(drawn[major].allow_corner[3], 0) << major;
  }
  // Cards: the same translucent fill up to 25, the glass look from 26.
  EXPECT_EQ(drawn[13].card, drawn[14].card);
  EXPECT_EQ(drawn[25].card, drawn[14].card);
  EXPECT_NE(drawn[26].card, drawn[14].card);
  EXPECT_GT(drawn[14].card[3], 0);
}

}  // namespace
}  // namespace tavrinel::popover
