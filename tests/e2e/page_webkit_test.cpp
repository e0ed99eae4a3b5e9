// The window's page in the real WebKitGTK window: the real program in fallback mode (the
// OS-version setting 12) under a private X server without a tray host, inside a network
// namespace of its own. The window shows the page drawn from the core; "Show code & QR" reveals
// a QR code that decodes to the pairing link; Escape hides the window. Screenshots of both
// states are left in the build folder. A test phone that pairs with the code read from that QR
// code brings exactly one notification to the session's notification server and a request card
// to the page, whose Allow button pairs it.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <functional>
#include <optional>
#include <sstream>
#include <string_view>
#include <thread>

#include <nlohmann/json.hpp>

#include "src/base64.h"
#include "testing/test_dirs.h"
#include "tests/e2e/desktop_session.h"
#include "tests/e2e/harness_fixture.h"
#include "tests/e2e/net_namespace.h"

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

// The fields of the pairing link's payload (URL-safe base64 of a JSON object, after "/p#");
// nothing when the link has no such payload.
std::optional<nlohmann::json> pair_link_fields(const std::string& link) {
  const auto hash = link.find("/p#");
  if (!link.starts_with("https://") || hash == std::string::npos) {
    return std::nullopt;
  }
  std::string payload = link.substr(hash + 3);
  for (char& c : payload) {
    c = c == '-' ? '+' : c == '_' ? '/' : c;
  }
  payload.append((4 - payload.size() % 4) % 4, '=');
  const auto bytes = base64_decode(payload);
  if (!bytes) {
    return std::nullopt;
  }
  auto fields = nlohmann::json::parse(bytes->begin(), bytes->end(), nullptr, false);
  if (!fields.is_object()) {
    return std::nullopt;
  }
  return fields;
}

#define SKIP_UNLESS_CI(reason)          \
  do {                                  \
    if (std::getenv("CI") != nullptr) { \
      FAIL() << reason;                 \
    }                                   \
    GTEST_SKIP() << reason;             \
  } while (false)

struct Geometry {
  int x = 0, y = 0, width = 0, height = 0;
};

class PageWebKitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const LinkAddresses addresses[] = {kLink};
    auto namespaces = NamespacePair::create(addresses);
    if (!namespaces) {
      SKIP_UNLESS_CI("cannot make network namespaces: " + namespaces.error().message);
    }
    namespaces_ = std::move(*namespaces);
    auto desktop = DesktopSession::start(home_);
    if (!desktop) {
      SKIP_UNLESS_CI("no private desktop: " + desktop.error().message);
    }
    desktop_ = std::move(*desktop);
  }

  std::optional<Geometry> main_window() {
    auto shell = desktop_->run({"sh", "-c",
                                "xdotool search --onlyvisible --name '^Tavrinel$' "
                                "getwindowgeometry --shell | tr '\\n' ' '"});
    if (!shell || shell->empty()) {
      return std::nullopt;
    }
    Geometry g;
    std::istringstream in(*shell);
    for (std::string item; in >> item;) {
      const auto eq = item.find('=');
      const std::string key = item.substr(0, eq);
      const int value = std::atoi(item.c_str() + eq + 1);
      if (key == "X")
        g.x = value;
      if (key == "Y")
        g.y = value;
      if (key == "WIDTH")
        g.width = value;
      if (key == "HEIGHT")
        g.height = value;
    }
    return g;
  }

  bool wait_window(bool visible) {
    const auto deadline = std::chrono::steady_clock::now() + ChildProcess::patience;
    while (std::chrono::steady_clock::now() < deadline) {
      if (main_window().has_value() == visible) {
        return true;
      }
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }

  // Polls the visible window "main" until its geometry satisfies `wanted`, within the children's
  // patience.
  std::optional<Geometry> wait_geometry(const std::function<bool(const Geometry&)>& wanted) {
    const auto deadline = std::chrono::steady_clock::now() + ChildProcess::patience;
    while (std::chrono::steady_clock::now() < deadline) {
      if (auto g = main_window(); g && wanted(*g)) {
        return g;
      }
      std::this_thread::sleep_for(100ms);
    }
    return std::nullopt;
  }

  void screenshot(const Geometry& g, const std::string& file) {
    const std::string crop = std::to_string(g.width) + "x" + std::to_string(g.height) + "+" +
                             std::to_string(g.x) + "+" + std::to_string(g.y);
    ASSERT_TRUE(desktop_->run({"import", "-window", "root", "-crop", crop, "+repage", file}));
  }

  // Screenshots the window "main" into `file` until zbarimg finds a QR code in it, within the
  // children's patience (the page draws the code after the click); the code's text.
  std::optional<std::string> wait_qr_code(const std::string& file) {
    const auto deadline = std::chrono::steady_clock::now() + ChildProcess::patience;
    while (std::chrono::steady_clock::now() < deadline) {
      if (auto g = main_window()) {
        screenshot(*g, file);
        if (auto text = desktop_->run({"zbarimg", "--raw", "-q", file}); text && !text->empty()) {
          return *text;
        }
      }
      std::this_thread::sleep_for(200ms);
    }
    return std::nullopt;
  }

  // Whether the pixel at (x, y) of the picture `file` has the page's accent colour, the lime of
  // the accent buttons (plain or under the pointer).
  bool accent_at(const std::string& file, int x, int y) {
    const std::string at = std::to_string(x) + "," + std::to_string(y);
    const auto hex = desktop_->run({"convert", file, "-format", "%[hex:p{" + at + "}]", "info:"});
    if (!hex || hex->size() < 6) {
      return false;
    }
    const auto channel = [&](int i) { return std::stoi(hex->substr(2 * i, 2), nullptr, 16); };
    return channel(0) > 0x90 && channel(1) > 0xC0 && channel(2) < 0x70;
  }

  // Polls the window "main" until its geometry satisfies `wanted` and its screenshot, left in
  // `file`, has the accent colour at (x, y) inside the window: the page has drawn the accent
  // button there. Within the children's patience.
  std::optional<Geometry> wait_accent(const std::function<bool(const Geometry&)>& wanted, int x,
                                      int y, const std::string& file) {
    const auto deadline = std::chrono::steady_clock::now() + ChildProcess::patience;
    while (std::chrono::steady_clock::now() < deadline) {
      if (auto g = main_window(); g && wanted(*g)) {
        screenshot(*g, file);
        if (accent_at(file, x, y)) {
          return g;
        }
      }
      std::this_thread::sleep_for(200ms);
    }
    return std::nullopt;
  }

  TempHome home_;
  std::unique_ptr<NamespacePair> namespaces_;
  std::unique_ptr<DesktopSession> desktop_;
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
  ASSERT_TRUE(wait_window(true));
  // The first refreshes and the height that the page asked for.
  std::this_thread::sleep_for(2s);
  auto closed = main_window();
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->width, 360);
  // The page asked for its own height: far less than the configured one.
  EXPECT_LT(closed->height, 800);
  screenshot(*closed, closed_shot());

  // "Show code & QR", the pairing card's accent button, sits 201 px below the window's top.
  ASSERT_TRUE(desktop_->run({"xdotool", "mousemove", std::to_string(closed->x + 180),
                             std::to_string(closed->y + 201), "click", "1"}));
  std::this_thread::sleep_for(2s);
  auto revealed = main_window();
  ASSERT_TRUE(revealed);
  EXPECT_GT(revealed->height, closed->height);  // the window followed the content
  screenshot(*revealed, code_shot());
  auto link = desktop_->run({"zbarimg", "--raw", "-q", code_shot()});
  ASSERT_TRUE(link) << "no QR code in " << code_shot();
  const auto fields = pair_link_fields(*link);
  ASSERT_TRUE(fields) << *link;
  EXPECT_EQ((*fields)["p"], 47821);
  EXPECT_EQ((*fields)["v"], 2);
  EXPECT_EQ((*fields)["c"].get<std::string>().size(), 6u);

  // Escape hides the window.
  ASSERT_TRUE(desktop_->run({"xdotool", "key", "Escape"}));
  EXPECT_TRUE(wait_window(false));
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
  // The helper's standard error explains a failure.
  struct Explain {
    ChildProcess& program;
    ~Explain() {
      if (::testing::Test::HasFailure()) {
        for (const auto& line : program.error_lines()) {
          std::cerr << "helper: " << line << '\n';
        }
      }
    }
  } explain{program};

  // The code, as a user reads it: from the QR code that "Show code & QR" reveals once the page
  // has fitted the window to its content.
  const auto closed = wait_accent([](const Geometry& g) { return g.height < kUnfittedHeight; },
                                  kShowCodeX - 140, kShowCodeY, pair_shot("closed"));
  ASSERT_TRUE(closed) << "the page never showed its pairing card; see " << pair_shot("closed");
  ASSERT_TRUE(desktop_->run({"xdotool", "mousemove", std::to_string(closed->x + kShowCodeX),
                             std::to_string(closed->y + kShowCodeY), "click", "1"}));
  const auto link = wait_qr_code(pair_shot("code"));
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
      wait_geometry([&](const Geometry& g) { return g.height < revealed->height; });
  ASSERT_TRUE(concealed) << "the code stayed shown";

  // A new phone asks to pair with the link's code and waits for the user's answer.
  auto pairing = ChildProcess::start(
      namespaces_->in_client({test_phone_program(), "--host", host, "--port", port, "--phone",
                              (home_.path() / "phone.json").string(), "--name", "Kitchen tablet",
                              "pair", code}),
      home_.environment());
  ASSERT_TRUE(pairing.ok());
  auto& phone = **pairing;
  bool waiting = false;
  while (!waiting) {
    const auto line = phone.read_line();
    ASSERT_TRUE(line) << "the phone ended before the helper said it waits for the answer";
    waiting = parse_line(*line).value("t", "") == "waiting";
  }

  // The notification server hears of the request.
  std::optional<nlohmann::json> notification;
  while (!notification) {
    const auto line = services.read_line();
    ASSERT_TRUE(line) << "no notification of the pairing request";
    const auto event = parse_line(*line);
    if (event.is_object() && event.value("event", "") == "notify") {
      notification = event;
    }
  }
  EXPECT_EQ((*notification)["summary"], "Kitchen tablet wants to pair");
  EXPECT_EQ((*notification)["body"], "Open Tavrinel in the menu bar to allow or deny.");

  // The page shows the request in a card of its own under the header, and the window grows to
  // hold it; the card's Allow button, at its right end, pairs the phone.
  const auto asking = wait_accent([&](const Geometry& g) { return g.height > concealed->height; },
                                  kAllowX - 27, kAllowY, pair_shot("request"));
  ASSERT_TRUE(asking) << "no request card on the page; see " << pair_shot("request");
  ASSERT_TRUE(desktop_->run({"xdotool", "mousemove", std::to_string(asking->x + kAllowX),
                             std::to_string(asking->y + kAllowY), "click", "1"}));
  std::vector<std::string> answers;
  while (auto line = phone.read_line()) {
    answers.push_back(parse_line(*line).value("t", "?"));
  }
  EXPECT_EQ(phone.wait(), 0);
  EXPECT_THAT(answers, ::testing::ElementsAre("paired"));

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

}  // namespace
}  // namespace tavrinel::test
