// The real program under a private X server and session bus, inside a network namespace of its
// own, with its real services: it listens on 47821 and answers a pairing attempt, a phone paired
// beforehand moves the X pointer and hears what a test player plays, DNS-SD says in one line that
// no Avahi daemon answers, the popover module chooses popover mode unless the system version is
// 12 and draws its panel without a GL driver or WebKit loaded; in fallback mode its status icon
// registers with the tray host, the window "main" shows on activation (still without a GL driver
// in the helper's process) and hides on focus loss, and "Quit Tavrinel" ends it with 0. In both
// modes its icon, as a tray host reads it, is seen on dark and light panels. A second start shows
// the running helper's popover and ends.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "testing/skip_unless_ci.h"
#include "testing/test_dirs.h"
#include "tests/e2e/harness_fixture.h"
#include "tests/e2e/helper_desktop.h"
#include "tests/e2e/paired_phone.h"

namespace tavrinel::test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

constexpr LinkAddresses kLink{"10.79.0.1", "10.79.0.2"};
std::string focus_script() {
  return (test::source_dir() / "tests/e2e/x11_focus_root.py").string();
}
std::string screenshot() {
  return (test::binary_dir() / "helper-e2e-screenshot.png").string();
}
std::string player_script() {
  return (test::source_dir() / "tests/platform/mpris_test_player.py").string();
}
constexpr std::string_view kPopoverSimulatedLine = "[popover] simulated: ";

// The files a process has mapped whose paths hold one of `parts`.
std::set<std::string> mapped_files(int pid, std::initializer_list<std::string_view> parts) {
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  std::set<std::string> found;
  std::string line;
  while (std::getline(maps, line)) {
    const auto path = line.find('/');
    for (std::string_view part : parts) {
      if (path != std::string::npos && line.find(part, path) != std::string::npos) {
        found.insert(line.substr(path));
      }
    }
  }
  return found;
}

// The relative luminance of an sRGB colour, 0 (black) to 1 (white).
double luminance(double red, double green, double blue) {
  const auto linear = [](double channel) {
    const double c = channel / 255.0;
    return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
  };
  return 0.2126 * linear(red) + 0.7152 * linear(green) + 0.0722 * linear(blue);
}

// How many of the icon's outline pixels (those at least half opaque beside one less than half
// opaque, or at the picture's edge) have no pixel within two pixels that stands out from a panel
// of the grey `panel` by a contrast of at least 3:1, once the icon is drawn over it. `argb` holds
// the StatusNotifierItem's ARGB32 pixels in network byte order.
int unseen_outline_pixels(int width, int height, const std::vector<int>& argb, int panel) {
  const auto at = [&](int x, int y, int channel) {
    return argb[(static_cast<std::size_t>(y) * width + x) * 4 + channel];
  };
  const double background = luminance(panel, panel, panel);
  const auto stands_out = [&](int x, int y) {
    const double alpha = at(x, y, 0) / 255.0;
    const auto over = [&](int channel) { return at(x, y, channel) * alpha + panel * (1 - alpha); };
    const double pixel = luminance(over(1), over(2), over(3));
    return (std::max(pixel, background) + 0.05) / (std::min(pixel, background) + 0.05) >= 3.0;
  };
  const auto solid = [&](int x, int y) {
    return x >= 0 && y >= 0 && x < width && y < height && at(x, y, 0) >= 128;
  };
  int unseen = 0;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      if (!solid(x, y) ||
          (solid(x - 1, y) && solid(x + 1, y) && solid(x, y - 1) && solid(x, y + 1))) {
        continue;
      }
      bool seen = false;
      for (int ny = std::max(0, y - 2); !seen && ny <= std::min(height - 1, y + 2); ++ny) {
        for (int nx = std::max(0, x - 2); !seen && nx <= std::min(width - 1, x + 2); ++nx) {
          seen = stands_out(nx, ny);
        }
      }
      unseen += seen ? 0 : 1;
    }
  }
  return unseen;
}

class HelperTest : public HelperDesktopTest {
 protected:
  HelperTest() : HelperDesktopTest(kLink) {}

  // Pairs the test phone with the phone-link core in the helper's data folder, before the
  // helper runs, so that the helper finds it paired.
  void pair_beforehand() { test::pair_beforehand(*namespaces_, kLink.server, data_, home_); }

  std::unique_ptr<ChildProcess> phone(const std::vector<std::string>& words) {
    return start_phone(*namespaces_, kLink.server, home_, words);
  }

  // The helper, in fallback mode or not; the fixture keeps it, and the waits from now on depend
  // on it.
  ChildProcess* start_helper(bool fallback_mode) {
    auto helper = ChildProcess::start(namespaces_->in_server({helper_program()}),
                                      helper_environment(fallback_mode));
    EXPECT_TRUE(helper.ok());
    if (!helper) {
      return nullptr;
    }
    helper_ = helpers_.emplace_back(std::move(*helper)).get();
    return helper_;
  }

  // Runs one command of the desktop services; a command they could not run fails the test with
  // their reason.
  void service_command(const json& command) {
    services_->write_line(command.dump());
    const auto answer = next_event(*services_, {"done", "error"});
    ASSERT_TRUE(answer) << command.dump() << ": " << answer.error().message;
    ASSERT_EQ((*answer)["event"], "done") << command.dump() << ": " << answer->value("message", "");
  }

  // Waits until the icon's menu lists its items: the tray host reads it after registration.
  void wait_for_menu() {
    const auto listed = poll_until("the icon's menu to list its items", [&] {
      services_->write_line(json{{"cmd", "menu"}}.dump());
      // A menu not exported yet answers with an error instead of the labels.
      const auto answer = next_event(*services_, {"menu", "error"}, {helper_});
      return answer && (*answer)["event"] == "menu" && !(*answer)["labels"].empty();
    });
    ASSERT_TRUE(listed);
  }

  // Whether a keycode of the X server's keymap types the snowman (keysym U2603).
  bool keymap_has_snowman() {
    auto found = desktop_->run({"sh", "-c", "xmodmap -pke | grep -c U2603 || true"});
    return found.ok() && *found != "0";
  }

  // The position "x,y" of the visible window "main".
  std::string main_window_position() { return main_window_geometry(2, "Position: ", ' '); }
  // The height of the visible window "main"; the page fits it to its content.
  int main_window_height() {
    const auto size = main_window_geometry(3, "Geometry: ", '\n');
    const auto x = size.find('x');
    return x == std::string::npos ? -1 : std::atoi(size.c_str() + x + 1);
  }
  // Waits until the page has fitted the visible window "main" to its content, which it does
  // once it has loaded and laid itself out: until then the window has its configured height.
  // A web process that starts on a busy machine can take long for that.
  ::testing::AssertionResult wait_page_fitted() {
    constexpr int kConfiguredHeight = 620;
    return poll_until(
        "the page to fit the window",
        [&] {
          const int height = main_window_height();
          return height > 0 && height != kConfiguredHeight;
        },
        kPagePatience);
  }
  // The text after `label` on line `line` of xdotool's geometry of the window, up to `end`.
  std::string main_window_geometry(int line, std::string_view label, char end) {
    const auto geometry = desktop_->run(
        {"sh", "-c",
         "xdotool getwindowgeometry $(xdotool search --onlyvisible --name '^Tavrinel$' | head "
         "-1) | sed -n " +
             std::to_string(line) + "p"});
    if (!geometry) {
      return "";
    }
    const auto start = geometry->find(label);
    if (start == std::string::npos) {
      return "";
    }
    const auto from = start + label.size();
    const auto stop = geometry->find(end, from);
    return geometry->substr(from, stop == std::string::npos ? std::string::npos : stop - from);
  }

  // "x:N y:N" of the X pointer.
  std::string pointer() {
    auto where = desktop_->run({"sh", "-c", "xdotool getmouselocation | cut -d' ' -f1-2"});
    return where ? *where : "";
  }
  // Polls the X pointer until it is at `wanted`, within the children's patience.
  ::testing::AssertionResult wait_pointer(std::string_view wanted) {
    return poll_until("the pointer at " + std::string(wanted), [&] { return pointer() == wanted; });
  }

  std::filesystem::path data_ = home_.path() / ".local/share/com.wobrane.tavrinel.helper";
  // Every helper the test started.
  std::vector<std::unique_ptr<ChildProcess>> helpers_;
};

TEST_F(HelperTest, StartsListensShowsItsIconAndWindowAndQuits) {
  pair_beforehand();
  start_services();
  // A test player on the session bus plays a song before the helper starts.
  auto player =
      ChildProcess::start({kSystemPython, player_script(), "e2eplayer"}, desktop_->environment());
  ASSERT_TRUE(player.ok());
  ASSERT_EQ((*player)->read_line(), "ready");
  ASSERT_TRUE((*player)->write_line("play Night Drive\tThe Testers"));
  ASSERT_EQ((*player)->read_line(), "ok");

  auto helper = start_helper(true);
  ASSERT_TRUE(helper);

  // The status icon registers with the tray host, with its icon, tooltip and menu.
  ASSERT_TRUE(next_service_event("registered"));
  services_->write_line(json{{"cmd", "properties"}}.dump());
  const auto properties = next_service_event("properties");
  ASSERT_TRUE(properties);
  EXPECT_EQ((*properties)["Id"], "tavrinel-helper");
  EXPECT_EQ((*properties)["ToolTip"], "Tavrinel");
  EXPECT_EQ((*properties)["Menu"], "/MenuBar");
  EXPECT_EQ((*properties)["IconPixmap"], json::parse("[[44, 44, 7744]]"));
  services_->write_line(json{{"cmd", "menu"}}.dump());
  const auto menu = next_service_event("menu");
  ASSERT_TRUE(menu);
  EXPECT_EQ((*menu)["labels"], json::parse(R"(["Pair a phone…", "Quit Tavrinel"])"));

  // Fallback mode: the window "main" stays hidden until the icon is activated, then shows
  // under the icon and hides again when it loses the focus.
  EXPECT_FALSE(main_window_visible());
  service_command({{"cmd", "activate"}, {"x", 200}, {"y", 10}});
  ASSERT_TRUE(wait_main_window(true));
  ASSERT_TRUE(wait_page_fitted());  // the page has drawn before the screenshot
  EXPECT_TRUE(desktop_->run({"import", "-window", "root", screenshot()}).ok());
  EXPECT_EQ(main_window_position(), "21,17");
  ASSERT_TRUE(desktop_->run({kSystemPython, focus_script()}).ok());
  EXPECT_TRUE(wait_main_window(false));

  // The paired phone says hello, moves the pointer and hears what the player plays.
  ASSERT_TRUE(desktop_->run({"xdotool", "mousemove", "300", "300"}).ok());
  auto session = phone({"session"});
  session->write_line(R"({"t":"move","dx":40,"dy":-25})");
  // A character the keymap lacks is typed on a keycode borrowed for it.
  session->write_line(R"({"t":"text","s":"☃"})");
  std::vector<std::string> tags;
  json now_playing;
  while (auto line = session->read_line()) {
    const json message = parse_line(*line);
    tags.push_back(message.value("t", "?"));
    if (tags.back() == "now" && message.value("title", json()).is_string()) {
      now_playing = message;
      break;
    }
  }
  session->close_stdin();
  while (session->read_line()) {
  }
  EXPECT_EQ(session->wait(), 0);
  EXPECT_THAT(tags, ::testing::Contains("welcome"));
  // The move is performed by the input thread, in its own time after the session handed it on.
  EXPECT_TRUE(wait_pointer("x:340 y:275")) << pointer();
  ASSERT_TRUE(now_playing.is_object()) << "no now-playing push";
  EXPECT_EQ(now_playing["title"], "Night Drive");
  EXPECT_EQ(now_playing["artist"], "The Testers");

  // A new phone with a wrong code is answered by the running listener and refused.
  auto stranger = phone({"--name", "Kitchen tablet", "pair", "ABCDEF"});
  std::vector<std::string> answers;
  while (auto line = stranger->read_line()) {
    answers.push_back(parse_line(*line).value("t", "?"));
  }
  EXPECT_EQ(stranger->wait(), 1);
  EXPECT_THAT(answers, ::testing::ElementsAre("pake2", "error"));

  EXPECT_TRUE(keymap_has_snowman());

  // "Quit Tavrinel" ends the helper with status 0, and the borrowed keycode is given back.
  service_command({{"cmd", "click"}, {"label", "Quit Tavrinel"}});
  EXPECT_EQ(helper->wait(), 0);
  EXPECT_FALSE(keymap_has_snowman());
  const auto errors = helper->error_lines();
  EXPECT_THAT(errors,
              ::testing::Contains(::testing::StartsWith("network discovery unavailable: ")));
  EXPECT_THAT(errors,
              ::testing::Not(::testing::Contains(::testing::StartsWith(kPopoverSimulatedLine))));
  EXPECT_THAT(errors, ::testing::Not(::testing::Contains(::testing::HasSubstr("simulated: now"))));
}

TEST_F(HelperTest, PopoverModeIsTheDefaultAndTheIconShowsThePopover) {
  start_services();
  auto helper = start_helper(false);
  ASSERT_TRUE(helper);
  EXPECT_TRUE(helper->read_error_line(
      [](std::string_view line) { return line.starts_with("network discovery unavailable: "); }));
  // The popover module's own status item registers with the tray host, and activating it shows
  // the popover's panel (nothing is shown before).
  EXPECT_TRUE(next_service_event("registered"));
  EXPECT_FALSE(helper->wait(1s));  // still running
  EXPECT_FALSE(main_window_visible());
  service_command({{"cmd", "activate"}, {"x", 1000}, {"y", 24}});
  EXPECT_TRUE(wait_main_window(true));
  // The panel draws with cairo: no GL driver or shader compiler is mapped for it, and with no
  // page to show, no WebKit either.
  EXPECT_THAT(mapped_files(helper->pid(), {"libLLVM", "/dri/"}), ::testing::IsEmpty());
  EXPECT_THAT(mapped_files(helper->pid(), {"libwebkitgtk", "libjavascriptcoregtk"}),
              ::testing::IsEmpty());
  // A termination request quits as "Quit" does.
  helper->signal(SIGTERM);
  EXPECT_EQ(helper->wait(), 0);
  EXPECT_THAT(helper->error_lines(), ::testing::Not(::testing::Contains(::testing::HasSubstr(
                                         "no tray host (StatusNotifierWatcher)"))));
}

// One helper per session: a second start while the first runs ends with status 0 and its one
// line, without a tray item of its own, and the first shows its popover as a click on its icon
// would.
TEST_F(HelperTest, ASecondStartShowsTheRunningHelpersPopoverAndEnds) {
  start_services();
  auto first = start_helper(false);
  ASSERT_TRUE(first);
  ASSERT_TRUE(next_service_event("registered"));
  EXPECT_FALSE(main_window_visible());

  auto second = start_helper(false);
  ASSERT_TRUE(second);
  helper_ = first;
  expect_handed_over(*second);

  first->signal(SIGTERM);
  EXPECT_EQ(first->wait(), 0);
}

TEST_F(HelperTest, TheIconTogglesTheWindowUnderItAndPairShowsIt) {
  start_services();
  auto helper = start_helper(true);
  ASSERT_TRUE(helper);
  ASSERT_TRUE(next_service_event("registered"));
  wait_for_menu();

  // "Pair a phone…" before the icon was ever activated: no rectangle yet, so the hidden window
  // goes to the top-right corner of its monitor (the screen is 1280 wide, the window 360).
  service_command({{"cmd", "click"}, {"label", "Pair a phone\u2026"}});
  ASSERT_TRUE(wait_main_window(true));
  EXPECT_EQ(main_window_position(), "920,0");
  // The page fits the window to its content once it has drawn it; the placement below uses the
  // fitted height. (A fit that comes after a placement above the icon keeps the window above it
  // too, which the router's tests show.)
  ASSERT_TRUE(wait_page_fitted());
  // The page is drawn in the web process: the helper's own process, which draws with cairo, maps
  // no GL driver, though WebKit is loaded in it.
  EXPECT_THAT(mapped_files(helper->pid(), {"libLLVM", "/dri/", "libEGL_mesa", "libgallium"}),
              ::testing::IsEmpty());
  EXPECT_THAT(mapped_files(helper->pid(), {"libwebkitgtk"}), ::testing::Not(::testing::IsEmpty()));
  ASSERT_TRUE(desktop_->run({kSystemPython, focus_script()}).ok());
  ASSERT_TRUE(wait_main_window(false));
  // An activation within 300 ms of a focus-loss hide counts as the click that caused it.
  std::this_thread::sleep_for(400ms);

  // A click on the icon in the lower half of the 800-pixel screen puts the window above it, 6
  // pixels away; the next click hides it again.
  service_command({{"cmd", "activate"}, {"x", 1000}, {"y", 700}});
  ASSERT_TRUE(wait_main_window(true));
  const int height = main_window_height();
  ASSERT_GT(height, 0);
  const std::string above = "821," + std::to_string(700 - 6 - height);
  EXPECT_EQ(main_window_position(), above);
  service_command({{"cmd", "activate"}, {"x", 1000}, {"y", 700}});
  EXPECT_TRUE(wait_main_window(false));

  // "Pair a phone…" shows it under the last known icon position.
  service_command({{"cmd", "click"}, {"label", "Pair a phone\u2026"}});
  ASSERT_TRUE(wait_main_window(true));
  EXPECT_EQ(main_window_position(), above);

  // The helper may end before the menu's reply reaches the tray host: only its exit counts.
  services_->write_line(json{{"cmd", "click"}, {"label", "Quit Tavrinel"}}.dump());
  EXPECT_EQ(helper->wait(), 0);
  // WebKit found no GL to turn off in the helper's process.
  EXPECT_THAT(
      helper->error_lines(),
      ::testing::Not(::testing::Contains(::testing::HasSubstr("Disabled hardware acceleration"))));
}

TEST_F(HelperTest, WithoutATrayHostItSaysSoAndShowsTheWindowOnce) {
  start_services({"--no-watcher"});
  auto helper = start_helper(true);
  ASSERT_TRUE(helper);
  EXPECT_TRUE(helper->read_error_line([](std::string_view line) {
    return line.starts_with("no tray host (StatusNotifierWatcher)");
  }));
  EXPECT_TRUE(wait_main_window(true));
  EXPECT_FALSE(helper->wait(1s));  // still running
}

// The icon as a tray host reads it from the running item, in both modes. Its pixels are seen on a
// black, a dark grey, a light grey and a white panel: every pixel of its outline has one near it
// that stands out from the panel. Its icon name is a symbolic icon that a GNOME host finds in the
// item's own icon theme path and recolours with the panel's text colour.
TEST_F(HelperTest, TheIconIsSeenOnDarkAndLightPanels) {
  start_services();
  for (const bool fallback : {false, true}) {
    SCOPED_TRACE(fallback ? "fallback mode" : "popover mode");
    auto helper = start_helper(fallback);
    ASSERT_TRUE(helper);
    ASSERT_TRUE(next_service_event("registered"));
    services_->write_line(json{{"cmd", "icon"}}.dump());
    const auto icon = next_service_event("icon");
    ASSERT_TRUE(icon);

    ASSERT_EQ((*icon)["IconPixmap"].size(), 1u);
    const json& pixmap = (*icon)["IconPixmap"][0];
    const int width = pixmap[0].get<int>();
    const int height = pixmap[1].get<int>();
    const auto argb = pixmap[2].get<std::vector<int>>();
    ASSERT_EQ(argb.size(), static_cast<std::size_t>(width) * height * 4);
    for (const int panel : {0x00, 0x30, 0xf0, 0xff}) {
      EXPECT_EQ(unseen_outline_pixels(width, height, argb, panel), 0)
          << "the icon fades into a panel of grey " << panel;
    }

    const std::string name = (*icon)["IconName"];
    const std::string folder = (*icon)["IconThemePath"];
    EXPECT_TRUE(name.ends_with("-symbolic")) << name;
    ASSERT_FALSE(folder.empty());
    EXPECT_TRUE((*icon)["found"].get<std::string>().starts_with(folder + "/"))
        << "\"" << name << "\" resolves to \"" << (*icon)["found"].get<std::string>() << "\"";
    EXPECT_TRUE((*icon)["symbolic"].get<bool>());

    helper->signal(SIGTERM);
    EXPECT_EQ(helper->wait(), 0);
  }
}

}  // namespace
}  // namespace tavrinel::test
