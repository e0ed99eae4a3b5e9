// The window's page in the real WebKitGTK window: the real program in fallback mode (the
// OS-version setting 12) under a private X server without a tray host, inside a network
// namespace of its own. The window shows the page drawn from the core; "Show code & QR" reveals
// a QR code that decodes to the pairing link; Escape hides the window. Screenshots of both
// states are left in the build folder. A test phone that pairs with the code read from that QR
// code brings exactly one notification to the session's notification server and a request card
// to the page, whose Allow button pairs it; the notification of a request goes when the request
// is answered or its phone leaves. Under a window manager (openbox) the window shows
// under the status icon; the page's "Open at login" switch turns the helper's own login item on
// and off, and Ctrl+Q quits. In popover mode, where the window is never shown, no web process
// starts. A second start, with a session bus while the first still waits for a silent keyring and
// without one (each in a private bus of its own), ends with status 0 and its one line, no second
// tray item registers, and the first shows its window, whose code pairs a phone.
// A quit while a request waits, in any of its ways and in both modes, closes the request's
// notification.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "testing/skip_unless_ci.h"
#include "testing/test_dirs.h"
#include "tests/e2e/harness_fixture.h"
#include "tests/e2e/helper_desktop.h"
#include "tests/e2e/process_tree.h"
#include "tests/e2e/window_shots.h"

namespace tavrinel::test {
namespace {

using namespace std::chrono_literals;

constexpr LinkAddresses kLink{"10.83.0.1", "10.83.0.2"};
std::string closed_shot() {
  return (test::binary_dir() / "page-webkit-closed.png").string();
}
std::string code_shot() {
  return (test::binary_dir() / "page-webkit-code.png").string();
}
// The pairing test's own screenshots, apart from the first test's (ctest runs both at once).
std::string pair_shot(std::string_view state) {
  return (test::binary_dir() / ("page-webkit-pair-" + std::string(state) + ".png")).string();
}
// The height of the window "main" as configured, before the page has fitted it to its content.
constexpr int kUnfittedHeight = 620;
// The middle of the pairing card's accent button "Show code & QR", before a request shows.
constexpr int kShowCodeX = 180;
constexpr int kShowCodeY = 201;
// The middle of a pairing request's Allow button, in the card right under the page's header.
constexpr int kAllowX = 302;
constexpr int kAllowY = 101;
// The popover's panel: the middle of its "Show code & QR" button before a request shows, and
// a point in its Quit row, from the panel's left and bottom edges.
constexpr int kPanelShowCodeX = 180;
constexpr int kPanelShowCodeY = 176;
constexpr int kPanelQuitX = 60;
// The code card's close button, at its top right, in the panel and on the page.
constexpr int kCloseCodeX = 322;
constexpr int kPanelCloseCodeY = 95;
constexpr int kPageCloseCodeY = 101;
constexpr int kPanelQuitFromBottom = 64;
// A point in the page's Quit row, from the window's left and bottom edges.
constexpr int kPageQuitX = 60;
constexpr int kPageQuitFromBottom = 67;
// A point inside the "Open at login" switch, from the window's left and bottom edges.
constexpr int kLoginSwitchX = 310;
constexpr int kLoginSwitchFromBottom = 141;
std::string login_shot(std::string_view state) {
  return (test::binary_dir() / ("page-webkit-login-" + std::string(state) + ".png")).string();
}

class PageWebKitTest : public HelperDesktopTest {
 protected:
  PageWebKitTest() : HelperDesktopTest(kLink) {}

  std::optional<Geometry> main_window() { return visible_window(*desktop_); }

  // Each wait below is for what the helper in `shown_by` brings, and ends when it ends; a wait
  // that fails adds its error (what ended, how, and its standard error) to the test's failures.

  // Waits until the window "main" shows, or with `visible` false, until it shows no more.
  bool wait_window(const Programs& shown_by, bool visible) {
    return met(wait_until(visible ? "the window to show" : "the window to hide", shown_by,
                          [&] { return main_window().has_value() == visible; }));
  }

  // Polls the visible window "main" until its geometry satisfies `wanted`, within the page's
  // patience.
  std::optional<Geometry> wait_geometry(const Programs& shown_by,
                                        const std::function<bool(const Geometry&)>& wanted) {
    std::optional<Geometry> found;
    const auto fitted = wait_until(
        "the window to fit", shown_by, [&] { return (found = main_window()) && wanted(*found); },
        kPagePatience);
    return met(fitted) ? found : std::nullopt;
  }

  // Whether a wait ended with what it waited for; its error is a failure of the test.
  static bool met(const Result<void>& waited) {
    if (!waited) {
      ADD_FAILURE() << waited.error().message;
    }
    return waited.ok();
  }

  void screenshot(const Geometry& g, const std::string& file) {
    const std::string crop = std::to_string(g.width) + "x" + std::to_string(g.height) + "+" +
                             std::to_string(g.x) + "+" + std::to_string(g.y);
    ASSERT_TRUE(desktop_->run({"import", "-window", "root", "-crop", crop, "+repage", file}));
  }

  // Screenshots the window "main" into `file` until zbarimg finds a QR code in it, within the
  // page's patience (the page draws the code after the click); the code's text.
  Result<std::string> wait_qr_code(const Programs& shown_by, const std::string& file,
                                   std::chrono::milliseconds limit = kPagePatience) {
    return wait_for(
        "a QR code in the window", shown_by,
        [&]() -> std::optional<std::string> {
          if (auto g = main_window()) {
            screenshot(*g, file);
            if (auto text = desktop_->run({"zbarimg", "--raw", "-q", file});
                text && !text->empty()) {
              return *text;
            }
          }
          return std::nullopt;
        },
        limit);
  }

  bool accent_at(const std::string& file, int x, int y) {
    return test::accent_at(*desktop_, file, x, y);
  }

  // Polls the window "main" until its geometry satisfies `wanted` and its screenshot, left in
  // `file`, has the accent colour at (x, y) inside the window: the page has drawn the accent
  // button there. Within the page's patience.
  std::optional<Geometry> wait_accent(const Programs& shown_by,
                                      const std::function<bool(const Geometry&)>& wanted, int x,
                                      int y, const std::string& file) {
    std::optional<Geometry> found;
    const auto drawn = wait_until(
        "the accent colour in the window", shown_by,
        [&] {
          found = main_window();
          if (!found || !wanted(*found)) {
            return false;
          }
          screenshot(*found, file);
          return accent_at(file, x, y);
        },
        kPagePatience);
    return met(drawn) ? found : std::nullopt;
  }

  // Starts openbox on the private display and waits until it manages the screen.
  std::unique_ptr<ChildProcess> start_window_manager() {
    auto manager = ChildProcess::start({"openbox", "--sm-disable"}, desktop_->environment());
    if (!manager) {
      ADD_FAILURE() << "openbox: " << manager.error().message;
      return nullptr;
    }
    const auto managing = wait_until("openbox to take the screen", {manager->get()}, [&] {
      auto check = desktop_->run({"xprop", "-root", "_NET_SUPPORTING_WM_CHECK"});
      return check && check->find("window id") != std::string::npos;
    });
    if (!met(managing)) {
      return nullptr;
    }
    return std::move(*manager);
  }

  // The desktop services (notification server, and the tray host unless `watcher` is false),
  // ready.
  std::unique_ptr<ChildProcess> start_services(bool watcher) {
    std::vector<std::string> argv{kSystemPython, desktop_services_script()};
    if (!watcher) {
      argv.push_back("--no-watcher");
    }
    auto services = ChildProcess::start(argv, desktop_->environment());
    if (!services) {
      ADD_FAILURE() << "the desktop services did not start: " << services.error().message;
      return nullptr;
    }
    if (const auto ready = test::next_event(**services, {"ready"}); !ready) {
      ADD_FAILURE() << "the desktop services did not start: " << ready.error().message;
      return nullptr;
    }
    return std::move(*services);
  }

  // The helper in its network namespace, in fallback mode unless `fallback` is false.
  std::unique_ptr<ChildProcess> start_helper(bool fallback) {
    auto env = desktop_->environment();
    if (fallback) {
      env.push_back("TAVRINEL_OS_VERSION=12");
    }
    auto helper = ChildProcess::start(namespaces_->in_server({helper_program()}), env);
    if (!helper) {
      ADD_FAILURE() << "the helper did not start: " << helper.error().message;
      return nullptr;
    }
    return std::move(*helper);
  }

  // The next event of the desktop services with this name, which `helper` brings.
  static std::optional<nlohmann::json> next_event(ChildProcess& services, std::string_view name,
                                                  ChildProcess& helper) {
    auto event = test::next_event(services, {name}, {&helper});
    if (!event) {
      ADD_FAILURE() << event.error().message;
      return std::nullopt;
    }
    return std::move(*event);
  }

  // A second start of the helper ends with status 0 and its one line; the lines of a private bus
  // it ran in are the bus daemon's own.
  static void expect_handed_over(ChildProcess& second) {
    EXPECT_EQ(second.wait(), 0);
    std::vector<std::string> lines;
    for (const auto& line : second.error_lines()) {
      if (!line.starts_with("dbus-daemon[")) {
        lines.push_back(line);
      }
    }
    EXPECT_THAT(lines, ::testing::ElementsAre(
                           "Tavrinel Helper is already running; it was asked to show itself"));
  }

  // As a user pairs a phone in the visible window: "Show code & QR", the code read from the QR
  // code, the code card closed, a phone asking with that code, and the request card's Allow.
  // The screenshots are left as `shots`-*.png in the build folder.
  // Clicks the screen at (x, y), the "Show code & QR" button, until the window shows a QR code;
  // its text. A window shown again may take the click before its page has drawn its first
  // status, when the button does nothing yet: the click is made again until the code shows.
  Result<std::string> click_until_qr_code(ChildProcess& helper, int x, int y,
                                          const std::string& file) {
    Result<std::string> link = make_error("no click made");
    const auto shown = wait_until(
        "a QR code after a click on the button", {&helper},
        [&] {
          return desktop_
                     ->run({"xdotool", "mousemove", std::to_string(x), std::to_string(y), "click",
                            "1"})
                     .ok() &&
                 (link = wait_qr_code({&helper}, file, std::chrono::seconds(15))).ok();
        },
        kPagePatience);
    if (!shown) {
      return shown.error();
    }
    return link;
  }

  void pair_with_the_shown_code(ChildProcess& helper, const std::string& shots) {
    const auto shot = [&](std::string_view state) {
      return (test::binary_dir() / (shots + "-" + std::string(state) + ".png")).string();
    };
    const auto closed = wait_accent(
        {&helper}, [](const Geometry& g) { return g.height < kUnfittedHeight; }, kShowCodeX - 140,
        kShowCodeY, shot("closed"));
    ASSERT_TRUE(closed) << "the page never showed its pairing card; see " << shot("closed");
    const auto link =
        click_until_qr_code(helper, closed->x + kShowCodeX, closed->y + kShowCodeY, shot("code"));
    ASSERT_TRUE(link) << link.error().message << "; no QR code in " << shot("code");
    const auto fields = pair_link_fields(*link);
    ASSERT_TRUE(fields) << *link;
    const std::string code = (*fields)["c"].get<std::string>();
    const auto revealed = main_window();
    ASSERT_TRUE(revealed);
    ASSERT_TRUE(desktop_->run({"xdotool", "mousemove", std::to_string(closed->x + 322),
                               std::to_string(closed->y + 101), "click", "1"}));
    const auto concealed =
        wait_geometry({&helper}, [&](const Geometry& g) { return g.height < revealed->height; });
    ASSERT_TRUE(concealed) << "the code stayed shown";

    auto pairing = ChildProcess::start(
        namespaces_->in_client({test_phone_program(), "--host", (*fields)["h"].get<std::string>(),
                                "--port", std::to_string((*fields)["p"].get<int>()), "--phone",
                                (home_.path() / "phone.json").string(), "--name", "Kitchen tablet",
                                "pair", code}),
        home_.environment());
    ASSERT_TRUE(pairing.ok());
    auto& phone = **pairing;
    ASSERT_NO_FATAL_FAILURE(read_until_waiting(phone, helper));
    ASSERT_NO_FATAL_FAILURE(allow_on_the_page(helper, phone, concealed->height, shot("request")));
  }

  // Reads the asking phone's lines until the helper says that it waits for the user's answer.
  static void read_until_waiting(ChildProcess& phone, ChildProcess& helper) {
    bool waiting = false;
    while (!waiting) {
      const auto line = next_line(phone, {&helper});
      ASSERT_TRUE(line) << "the helper did not say that it waits for the answer: "
                        << line.error().message;
      waiting = parse_line(*line).value("t", "") == "waiting";
    }
  }

  // The request's card, which makes the window taller than `height`, is drawn; its Allow button
  // pairs the phone, which hears "paired" and ends. A screenshot is left in `shot`.
  void allow_on_the_page(ChildProcess& helper, ChildProcess& phone, int height,
                         const std::string& shot) {
    const auto asking = wait_accent(
        {&helper}, [height](const Geometry& g) { return g.height > height; }, kAllowX - 27, kAllowY,
        shot);
    ASSERT_TRUE(asking) << "no request card on the page; see " << shot;
    ASSERT_TRUE(desktop_->run({"xdotool", "mousemove", std::to_string(asking->x + kAllowX),
                               std::to_string(asking->y + kAllowY), "click", "1"}));
    std::vector<std::string> answers;
    while (auto line = phone.read_line()) {
      answers.push_back(parse_line(*line).value("t", "?"));
    }
    EXPECT_EQ(phone.wait(), 0);
    EXPECT_THAT(answers, ::testing::ElementsAre("paired"));
  }

  // How a quit comes while a request waits, in the mode `fallback` says.
  enum class Quit { Row, CtrlQ, TrayMenu, Terminate, Interrupt };

  // Starts the helper with a tray host, shows its panel (or, in fallback mode, its window) from
  // the icon, reads the pairing code from the QR code it reveals, has a phone ask to pair with it,
  // and quits in the way `quit` says while the request waits: the helper ends with 0 and the
  // notification of the request is closed at the notification server.
  void quit_while_a_request_waits(ChildProcess& services, bool fallback, Quit quit, int run) {
    const std::string shot =
        pair_shot(std::string(fallback ? "quit-fallback-" : "quit-popover-") + std::to_string(run));
    auto helper = start_helper(fallback);
    ASSERT_TRUE(helper);
    ASSERT_TRUE(next_event(services, "registered", *helper));
    services.write_line(R"({"cmd":"activate","x":1000,"y":20})");
    const int show_x = fallback ? kShowCodeX : kPanelShowCodeX;
    const int show_y = fallback ? kShowCodeY : kPanelShowCodeY;
    const auto shown = wait_accent(
        {helper.get()}, [](const Geometry& g) { return g.height < kUnfittedHeight; }, show_x - 140,
        show_y, shot);
    ASSERT_TRUE(shown) << "no pairing card; see " << shot;
    const auto link = click_until_qr_code(*helper, shown->x + show_x, shown->y + show_y, shot);
    ASSERT_TRUE(link) << link.error().message << "; no QR code in " << shot;
    const auto fields = pair_link_fields(*link);
    ASSERT_TRUE(fields) << *link;
    // The code card's close button hides the code again, and the window or panel shrinks to fit,
    // so the request's card and the Quit row below it stay in sight.
    const auto revealed = main_window();
    ASSERT_TRUE(revealed);
    ASSERT_TRUE(desktop_->run(
        {"xdotool", "mousemove", std::to_string(revealed->x + kCloseCodeX),
         std::to_string(revealed->y + (fallback ? kPageCloseCodeY : kPanelCloseCodeY)), "click",
         "1"}));
    const auto concealed = wait_geometry(
        {helper.get()}, [&](const Geometry& g) { return g.height < revealed->height; });
    ASSERT_TRUE(concealed) << "the code stayed shown";

    auto phone = ChildProcess::start(
        namespaces_->in_client(
            {test_phone_program(), "--host", (*fields)["h"].get<std::string>(), "--port",
             std::to_string((*fields)["p"].get<int>()), "--phone",
             (home_.path() / ("quit-phone-" + std::to_string(run) + ".json")).string(), "--name",
             "Hall phone", "pair", (*fields)["c"].get<std::string>()}),
        home_.environment());
    ASSERT_TRUE(phone.ok());
    ASSERT_NO_FATAL_FAILURE(read_until_waiting(**phone, *helper));
    const auto notified = next_event(services, "notify", *helper);
    ASSERT_TRUE(notified) << "no notification of the request";
    EXPECT_EQ((*notified)["summary"], "Hall phone wants to pair");

    switch (quit) {
      case Quit::Row: {
        // The request's card shows, and the Quit row sits as far above the bottom as before.
        const auto carded = wait_geometry(
            {helper.get()}, [&](const Geometry& g) { return g.height > concealed->height; });
        ASSERT_TRUE(carded) << "no card of the request";
        const int x = fallback ? kPageQuitX : kPanelQuitX;
        const int from_bottom = fallback ? kPageQuitFromBottom : kPanelQuitFromBottom;
        ASSERT_TRUE(desktop_->run({"xdotool", "mousemove", std::to_string(carded->x + x),
                                   std::to_string(carded->y + carded->height - from_bottom),
                                   "click", "1"}));
        break;
      }
      case Quit::CtrlQ:
        ASSERT_TRUE(desktop_->run({"xdotool", "key", "ctrl+q"}));
        break;
      case Quit::TrayMenu:
        services.write_line(R"({"cmd":"click","label":"Quit Tavrinel"})");
        break;
      case Quit::Terminate:
        helper->signal(SIGTERM);
        break;
      case Quit::Interrupt:
        helper->signal(SIGINT);
        break;
    }
    EXPECT_EQ(helper->wait(), 0);
    bool closed = false;
    while (!closed) {
      const auto event = test::next_event(services, {"close"});
      ASSERT_TRUE(event) << "the notification outlived the quit: " << event.error().message;
      closed = (*event)["id"] == (*notified)["id"];
    }
    // The phone hears the helper go.
    (*phone)->wait();
  }

  // One helper after the other, with one tray host and notification server, quits in each of
  // `ways` while a request waits.
  void quit_in_each_way(bool fallback, const std::vector<std::pair<const char*, Quit>>& ways) {
    auto services = start_services(true);
    ASSERT_TRUE(services);
    int run = 0;
    for (const auto& [name, way] : ways) {
      SCOPED_TRACE(name);
      ASSERT_NO_FATAL_FAILURE(quit_while_a_request_waits(*services, fallback, way, ++run));
    }
  }

  // Polls the window "main" until the "Open at login" switch shows `on` (the accent colour) or
  // off, its screenshot left in `file`; its geometry then. Within the page's patience.
  std::optional<Geometry> wait_login_switch(const Programs& shown_by, bool on,
                                            const std::string& file) {
    std::optional<Geometry> found;
    const auto shown = wait_until(
        on ? "the login switch on" : "the login switch off", shown_by,
        [&] {
          found = main_window();
          if (!found || found->height >= kUnfittedHeight) {
            return false;
          }
          screenshot(*found, file);
          return accent_at(file, kLoginSwitchX, found->height - kLoginSwitchFromBottom) == on;
        },
        kPagePatience);
    return met(shown) ? found : std::nullopt;
  }
};

TEST_F(PageWebKitTest, FallbackWindowShowsThePageAndItsQrCode) {
  auto services = ChildProcess::start({kSystemPython, desktop_services_script(), "--no-watcher"},
                                      desktop_->environment());
  ASSERT_TRUE(services.ok());
  ASSERT_TRUE((*services)->read_line());  // ready
  auto env = desktop_->environment();
  env.push_back("TAVRINEL_OS_VERSION=12");
  auto helper = ChildProcess::start(namespaces_->in_server({helper_program()}), env);
  ASSERT_TRUE(helper.ok());
  ASSERT_TRUE(wait_window({helper->get()}, true));
  // The first refreshes and the height that the page asked for: far less than the configured
  // one, once the page has drawn its pairing card.
  auto closed = wait_accent(
      {helper->get()}, [](const Geometry& g) { return g.height < kUnfittedHeight; },
      kShowCodeX - 140, kShowCodeY, closed_shot());
  ASSERT_TRUE(closed) << "the page never fitted its height; see " << closed_shot();
  EXPECT_EQ(closed->width, 360);

  // "Show code & QR", the pairing card's accent button, sits 201 px below the window's top.
  ASSERT_TRUE(desktop_->run({"xdotool", "mousemove", std::to_string(closed->x + kShowCodeX),
                             std::to_string(closed->y + kShowCodeY), "click", "1"}));
  // The window follows the content.
  ASSERT_TRUE(
      wait_geometry({helper->get()}, [&](const Geometry& g) { return g.height > closed->height; }));
  auto link = wait_qr_code({helper->get()}, code_shot());
  ASSERT_TRUE(link) << "no QR code in " << code_shot();
  const auto fields = pair_link_fields(*link);
  ASSERT_TRUE(fields) << *link;
  EXPECT_EQ((*fields)["p"], 47821);
  EXPECT_EQ((*fields)["v"], 2);
  EXPECT_EQ((*fields)["c"].get<std::string>().size(), 6u);

  // Escape hides the window.
  ASSERT_TRUE(desktop_->run({"xdotool", "key", "Escape"}));
  EXPECT_TRUE(wait_window({helper->get()}, false));
}

TEST_F(PageWebKitTest, APhonePairingWithTheShownCodeIsNotifiedAndAllowedOnThePage) {
  auto started = ChildProcess::start({kSystemPython, desktop_services_script(), "--no-watcher"},
                                     desktop_->environment());
  ASSERT_TRUE(started.ok());
  auto& services = **started;
  ASSERT_TRUE(services.read_line());  // ready
  auto env = desktop_->environment();
  env.push_back("TAVRINEL_OS_VERSION=12");
  auto helper = ChildProcess::start(namespaces_->in_server({helper_program()}), env);
  ASSERT_TRUE(helper.ok());
  auto& program = **helper;

  // The code, as a user reads it: from the QR code that "Show code & QR" reveals once the page
  // has fitted the window to its content.
  const auto closed = wait_accent(
      {&program}, [](const Geometry& g) { return g.height < kUnfittedHeight; }, kShowCodeX - 140,
      kShowCodeY, pair_shot("closed"));
  ASSERT_TRUE(closed) << "the page never showed its pairing card; see " << pair_shot("closed");
  ASSERT_TRUE(desktop_->run({"xdotool", "mousemove", std::to_string(closed->x + kShowCodeX),
                             std::to_string(closed->y + kShowCodeY), "click", "1"}));
  const auto link = wait_qr_code({&program}, pair_shot("code"));
  ASSERT_TRUE(link) << "no QR code in " << pair_shot("code");
  const auto fields = pair_link_fields(*link);
  ASSERT_TRUE(fields) << *link;
  const std::string code = (*fields)["c"].get<std::string>();
  ASSERT_EQ(code.size(), 6u);
  // The phone reaches the helper at the link's address and port.
  const std::string host = (*fields)["h"].get<std::string>();
  EXPECT_EQ(host, kLink.server);
  const std::string port = std::to_string((*fields)["p"].get<int>());
  const auto revealed = main_window();
  ASSERT_TRUE(revealed);
  // The code card's close button, at the card's top right, hides the code again and the window
  // shrinks to fit: the request card then shows as growth.
  ASSERT_TRUE(desktop_->run({"xdotool", "mousemove", std::to_string(closed->x + 322),
                             std::to_string(closed->y + 101), "click", "1"}));
  const auto concealed =
      wait_geometry({&program}, [&](const Geometry& g) { return g.height < revealed->height; });
  ASSERT_TRUE(concealed) << "the code stayed shown";

  // The next "notify" of the notification server, and its id.
  const auto next_notification = [&] { return next_event(services, "notify", program); };
  // Whether the notification server is asked to close the notification `id`.
  const auto asked_to_close = [&](int id) {
    while (const auto event = next_event(services, "close", program)) {
      if (event->value("id", 0) == id) {
        return true;
      }
    }
    return false;
  };
  // A phone that asks to pair with the link's code, until the helper says it waits for the user.
  const auto ask_to_pair = [&](const std::string& name, const std::string& file) {
    auto started = ChildProcess::start(
        namespaces_->in_client({test_phone_program(), "--host", host, "--port", port, "--phone",
                                (home_.path() / file).string(), "--name", name, "pair", code}),
        home_.environment());
    EXPECT_TRUE(started.ok());
    if (!started) {
      return std::unique_ptr<ChildProcess>();
    }
    while (const auto line = next_line(**started, {&program})) {
      if (parse_line(*line).value("t", "") == "waiting") {
        return std::move(*started);
      }
    }
    ADD_FAILURE() << "the helper never said that it waits for the answer of " << name;
    return std::unique_ptr<ChildProcess>();
  };

  // A phone that leaves while its request waits takes the request's notification with it.
  {
    auto leaving = ask_to_pair("Hall phone", "leaving-phone.json");
    ASSERT_TRUE(leaving);
    const auto notified = next_notification();
    ASSERT_TRUE(notified) << "no notification of the first request";
    EXPECT_EQ((*notified)["summary"], "Hall phone wants to pair");
    // Its card shows and then goes once the phone has left. The page draws its status calls in
    // order, so a card that shows after that is the next phone's, not this one's drawn late.
    const auto carded = wait_accent(
        {&program}, [&](const Geometry& g) { return g.height > concealed->height; }, kAllowX - 27,
        kAllowY, pair_shot("request"));
    ASSERT_TRUE(carded) << "no card of the first request; see " << pair_shot("request");
    leaving->signal(SIGKILL);
    leaving->wait();
    EXPECT_TRUE(asked_to_close((*notified)["id"].get<int>()))
        << "the notification outlived its request";
    ASSERT_TRUE(wait_geometry({&program}, [&](const Geometry& g) {
      return g.height < carded->height;
    })) << "the card of the phone that left stayed";
  }

  // A new phone asks to pair with the link's code and waits for the user's answer.
  auto pairing = ChildProcess::start(
      namespaces_->in_client({test_phone_program(), "--host", host, "--port", port, "--phone",
                              (home_.path() / "phone.json").string(), "--name", "Kitchen tablet",
                              "pair", code}),
      home_.environment());
  ASSERT_TRUE(pairing.ok());
  auto& phone = **pairing;
  ASSERT_NO_FATAL_FAILURE(read_until_waiting(phone, program));

  // The notification server hears of the request.
  const auto notification = next_notification();
  ASSERT_TRUE(notification) << "no notification of the pairing request";
  EXPECT_EQ((*notification)["summary"], "Kitchen tablet wants to pair");
  EXPECT_EQ((*notification)["body"], "Open Tavrinel in the menu bar to allow or deny.");

  // The page shows the request in a card of its own under the header, and the window grows to
  // hold it; the card's Allow button, at its right end, pairs the phone.
  ASSERT_NO_FATAL_FAILURE(
      allow_on_the_page(program, phone, concealed->height, pair_shot("request")));
  // The answered request's notification goes.
  EXPECT_TRUE(asked_to_close((*notification)["id"].get<int>()))
      << "the notification outlived the answer";

  // A termination request quits the helper with 0; the notification server has heard of the
  // request once only.
  program.signal(SIGTERM);
  EXPECT_EQ(program.wait(), 0);
  services.close_stdin();
  int more = 0;
  while (auto line = services.read_line()) {
    const auto event = parse_line(*line);
    more += event.is_object() && event.value("event", "") == "notify" ? 1 : 0;
  }
  EXPECT_EQ(more, 0) << "more than one notification for one request";
  EXPECT_EQ(services.wait(), 0);
}

TEST_F(PageWebKitTest, UnderAWindowManagerTheWindowShowsUnderTheIcon) {
  auto manager = start_window_manager();
  ASSERT_TRUE(manager);
  auto services = start_services(true);
  ASSERT_TRUE(services);
  auto helper = start_helper(true);
  ASSERT_TRUE(helper);
  ASSERT_TRUE(next_event(*services, "registered", *helper));
  // The screen is 1280 × 800 at scale 1 and the manager leaves it all free; the window is 360
  // wide. Under an icon in the upper half the window's top is 6 below the icon's one-pixel
  // rectangle, its middle under the icon, 8 inside the screen's sides; above an icon in the lower
  // half its bottom stays 6 above the icon, also once the page has fitted its height.
  struct Case {
    const char* what;
    int icon_x, icon_y;
    std::function<bool(const Geometry&)> placed;
  };
  const std::vector<Case> cases = {
      {"near the right end of a top bar", 1200, 12,
       [](const Geometry& g) { return g.x == 912 && g.y == 19; }},
      {"near the left end of a top bar", 200, 10,
       [](const Geometry& g) { return g.x == 21 && g.y == 17; }},
      {"on a bottom bar", 640, 790,
       [](const Geometry& g) { return g.x == 461 && g.y + g.height == 784; }},
  };
  for (const Case& c : cases) {
    services->write_line(
        nlohmann::json{{"cmd", "activate"}, {"x", c.icon_x}, {"y", c.icon_y}}.dump());
    ASSERT_TRUE(wait_window({helper.get()}, true)) << c.what;
    const auto placed = wait_geometry({helper.get()}, c.placed);
    const auto now = main_window();
    EXPECT_TRUE(placed) << c.what << ": the window is at " << (now ? now->x : -1) << ","
                        << (now ? now->y : -1) << ", " << (now ? now->height : -1) << " high";
    // A second activation hides the window again.
    services->write_line(
        nlohmann::json{{"cmd", "activate"}, {"x", c.icon_x}, {"y", c.icon_y}}.dump());
    ASSERT_TRUE(wait_window({helper.get()}, false)) << c.what;
  }
}

TEST_F(PageWebKitTest, TheLoginSwitchTurnsTheHelpersOwnLoginItemOnAndOffAndCtrlQQuits) {
  // The helper's own login item exists already, as the popover's switch leaves it.
  const auto entry = home_.path() / ".config/autostart/com.wobrane.tavrinel.helper.desktop";
  std::filesystem::create_directories(entry.parent_path());
  std::ofstream(entry) << "[Desktop Entry]\nType=Application\nName=Tavrinel Helper\n"
                          "Exec=/usr/bin/true\n";
  auto services = start_services(false);
  ASSERT_TRUE(services);
  auto helper = start_helper(true);
  ASSERT_TRUE(helper);
  // The switch, at the right end of the "Open at login" row, shows the accent colour when on.
  const auto on = wait_login_switch({helper.get()}, true, login_shot("on"));
  ASSERT_TRUE(on) << "the switch does not show the login item; see " << login_shot("on");

  const auto click_switch = [&] {
    return desktop_
        ->run({"xdotool", "mousemove", std::to_string(on->x + kLoginSwitchX),
               std::to_string(on->y + on->height - kLoginSwitchFromBottom), "click", "1"})
        .ok();
  };
  const auto wait_entry = [&](bool exists) {
    return met(wait_until(exists ? "the login item to be written" : "the login item to go",
                          {helper.get()},
                          [&] { return std::filesystem::exists(entry) == exists; }));
  };
  // Off: the entry goes and the switch follows.
  ASSERT_TRUE(click_switch());
  EXPECT_TRUE(wait_entry(false)) << "the login item stayed";
  EXPECT_TRUE(wait_login_switch({helper.get()}, false, login_shot("off")))
      << "the switch stayed on; see " << login_shot("off");
  // On again: the entry starts the helper itself.
  ASSERT_TRUE(click_switch());
  ASSERT_TRUE(wait_entry(true)) << "no login item was written";
  EXPECT_TRUE(wait_login_switch({helper.get()}, true, login_shot("on-again")))
      << "the switch stayed off; see " << login_shot("on-again");
  std::ifstream written(entry);
  const std::string text((std::istreambuf_iterator<char>(written)),
                         std::istreambuf_iterator<char>());
  EXPECT_THAT(text, ::testing::HasSubstr("Exec=\"" + helper_program() + "\""));

  // Ctrl+Q quits, with status 0.
  ASSERT_TRUE(desktop_->run({"xdotool", "key", "ctrl+q"}));
  EXPECT_EQ(helper->wait(), 0);
}

TEST_F(PageWebKitTest, PopoverModeStartsNoWebProcess) {
  auto services = start_services(true);
  ASSERT_TRUE(services);
  auto helper = start_helper(false);
  ASSERT_TRUE(helper);
  ASSERT_TRUE(next_event(*services, "registered", *helper));
  // The popover's panel shows and hides; the window "main" never shows, so its page never loads.
  services->write_line(R"({"cmd":"activate","x":600,"y":10})");
  ASSERT_TRUE(next_event(*services, "done", *helper));
  std::this_thread::sleep_for(2s);
  for (const auto& [pid, name] : descendants(helper->pid())) {
    EXPECT_FALSE(name.starts_with("WebKit")) << name << " runs in popover mode";
  }
  helper->signal(SIGTERM);
  EXPECT_EQ(helper->wait(), 0);
}

// A second start while the first still waits for a silent keyring, under a window manager with
// a tray host: the second hands over and ends, the first keeps the one tray item and shows its
// window, and a phone pairs with the code that window shows.
TEST_F(PageWebKitTest, ASecondStartShowsTheRunningHelperWhileItWaitsForTheKeyring) {
  auto manager = start_window_manager();
  ASSERT_TRUE(manager);
  auto services = start_services(true);
  ASSERT_TRUE(services);
  auto secrets = ChildProcess::start(
      {kSystemPython, (test::source_dir() / "tests/e2e/silent_bus_peers.py").string(), "secrets"},
      desktop_->environment());
  ASSERT_TRUE(secrets.ok());
  ASSERT_EQ((*secrets)->read_line(), "ready");

  auto first = start_helper(true);
  ASSERT_TRUE(first);
  // The first start's call to the keyring is held unanswered.
  const std::string held = "held " + std::to_string(first->pid());
  bool holding = false;
  while (!holding) {
    const auto line = next_line(**secrets, {first.get()});
    ASSERT_TRUE(line) << "the helper never called the keyring: " << line.error().message;
    holding = *line == held;
  }
  EXPECT_FALSE(main_window());

  auto second = start_helper(true);
  ASSERT_TRUE(second);
  expect_handed_over(*second);
  EXPECT_TRUE(wait_window({first.get()}, true)) << "the running helper did not show its window";
  ASSERT_TRUE(next_event(*services, "registered", *first));
  services->write_line(R"({"cmd":"items"})");
  const auto items = next_event(*services, "items", *first);
  ASSERT_TRUE(items);
  EXPECT_EQ((*items)["services"].size(), 1u) << (*items)["services"].dump();

  ASSERT_NO_FATAL_FAILURE(pair_with_the_shown_code(*first, "second-start-keyring"));
  first->signal(SIGTERM);
  EXPECT_EQ(first->wait(), 0);
}

// Without a session bus each start runs in a private bus of its own, as `scripts/run` starts it
// (with its bus configuration):
// the helpers cannot see each other there, and a second start still hands over to the first,
// which shows its window again.
TEST_F(PageWebKitTest, WithoutASessionBusASecondStartShowsTheRunningHelper) {
  const auto bus_folder = home_.path() / "private-buses";
  std::filesystem::create_directories(bus_folder);
  const auto config = home_.path() / "private-bus.conf";
  std::ofstream(config)
      << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
         " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
         "<busconfig><type>session</type><listen>unix:dir="
      << bus_folder.string()
      << "</listen><policy context=\"default\"><allow send_destination=\"*\" "
         "eavesdrop=\"true\"/><allow eavesdrop=\"true\"/><allow own=\"*\"/></policy>"
         "</busconfig>\n";
  std::vector<std::string> env;
  for (const auto& variable : desktop_->environment()) {
    if (!variable.starts_with("DBUS_SESSION_BUS_ADDRESS=")) {
      env.push_back(variable);
    }
  }
  env.push_back("TAVRINEL_OS_VERSION=12");
  const auto start_in_private_bus = [&] {
    auto started = ChildProcess::start(
        namespaces_->in_server(
            {"dbus-run-session", "--config-file=" + config.string(), "--", helper_program()}),
        env);
    EXPECT_TRUE(started.ok());
    return started ? std::move(*started) : nullptr;
  };

  // With no tray host in its bus the first shows its window once; Escape hides it.
  auto first = start_in_private_bus();
  ASSERT_TRUE(first);
  const auto shown = wait_accent(
      {first.get()}, [](const Geometry& g) { return g.height < kUnfittedHeight; }, kShowCodeX - 140,
      kShowCodeY, pair_shot("private-bus"));
  ASSERT_TRUE(shown) << "the page never showed; see " << pair_shot("private-bus");
  ASSERT_TRUE(desktop_->run({"xdotool", "mousemove", std::to_string(shown->x + 20),
                             std::to_string(shown->y + 20), "click", "1", "key", "Escape"}));
  ASSERT_TRUE(wait_window({first.get()}, false));

  auto second = start_in_private_bus();
  ASSERT_TRUE(second);
  expect_handed_over(*second);
  EXPECT_TRUE(wait_window({first.get()}, true)) << "the running helper did not show its window";

  ASSERT_NO_FATAL_FAILURE(pair_with_the_shown_code(*first, "second-start-no-bus"));
  ASSERT_TRUE(desktop_->run({"xdotool", "key", "ctrl+q"}));
  EXPECT_EQ(first->wait(), 0);
}

// A quit while a phone's request waits closes the request's notification, whichever way it comes:
// the page's Quit row, Ctrl+Q, the tray menu's "Quit Tavrinel", a termination request and an
// interrupt.
TEST_F(PageWebKitTest, AQuitWhileARequestWaitsClosesItsNotification) {
  quit_in_each_way(true, {
                             {"the page's Quit row", Quit::Row},
                             {"Ctrl+Q", Quit::CtrlQ},
                             {"the tray menu's Quit", Quit::TrayMenu},
                             {"SIGTERM", Quit::Terminate},
                             {"SIGINT", Quit::Interrupt},
                         });
}

// The same in popover mode: the panel's Quit row, Ctrl+Q, a termination request and an interrupt.
TEST_F(PageWebKitTest, InPopoverModeAQuitWhileARequestWaitsClosesItsNotification) {
  quit_in_each_way(false, {
                              {"the panel's Quit row", Quit::Row},
                              {"Ctrl+Q", Quit::CtrlQ},
                              {"SIGTERM", Quit::Terminate},
                              {"SIGINT", Quit::Interrupt},
                          });
}

}  // namespace
}  // namespace tavrinel::test
