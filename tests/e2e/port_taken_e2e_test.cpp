// The real program, in fallback mode under a private X server without a tray host, inside a
// network namespace where another program already holds TCP 47821 (as another user's helper on
// the same computer does): the helper says so once, its window offers no pairing code while no
// link can take a phone (this machine has no Bluetooth), and as soon as the port is free the
// helper listens on it, says so, and its window offers the code, with which a phone pairs.
// Screenshots are left in the build folder.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "testing/test_dirs.h"
#include "tests/e2e/harness_fixture.h"
#include "tests/e2e/helper_desktop.h"
#include "tests/e2e/window_shots.h"

namespace tavrinel::test {
namespace {

using namespace std::chrono_literals;

constexpr LinkAddresses kLink{"10.83.7.1", "10.83.7.2"};
// The height of the window "main" as configured, before the page has fitted it to its content.
constexpr int kUnfittedHeight = 620;
// The middle of the pairing card's accent button "Show code & QR", and of the code card's close
// button, before a request shows; the middle of a request card's Allow button.
constexpr int kShowCodeX = 180;
constexpr int kShowCodeY = 201;
constexpr int kCloseCodeX = 322;
constexpr int kCloseCodeY = 101;
constexpr int kAllowX = 302;
constexpr int kAllowY = 101;

// Holds TCP 47821 on every address of its namespace until its standard input closes.
constexpr const char* kHoldPort =
    "import socket, sys\n"
    "s = socket.socket()\n"
    "s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
    "s.bind(('0.0.0.0', 47821))\n"
    "s.listen()\n"
    "print('held', flush=True)\n"
    "sys.stdin.read()\n";

class PortTakenTest : public HelperDesktopTest {
 protected:
  PortTakenTest() : HelperDesktopTest(kLink) {}

  void TearDown() override {
    if (::testing::Test::HasFailure() && helper_) {
      helper_->signal(SIGKILL);
      for (const auto& line : helper_->error_lines()) {
        std::cerr << "helper: " << line << '\n';
      }
    }
  }

  // A screenshot of the window in `file`; its geometry.
  std::optional<Geometry> window_shot(const std::string& file) {
    auto g = visible_window(*desktop_);
    if (!g) {
      return std::nullopt;
    }
    const std::string crop = std::to_string(g->width) + "x" + std::to_string(g->height) + "+" +
                             std::to_string(g->x) + "+" + std::to_string(g->y);
    if (!desktop_->run({"import", "-window", "root", "-crop", crop, "+repage", file})) {
      return std::nullopt;
    }
    return g;
  }

  // Screenshots the window into `file` until `seen` holds for it, within the page's patience;
  // its geometry then.
  std::optional<Geometry> wait_until(const std::string& file,
                                     const std::function<bool(const Geometry&)>& seen) {
    const auto deadline = std::chrono::steady_clock::now() + kPagePatience;
    while (std::chrono::steady_clock::now() < deadline) {
      if (auto g = window_shot(file); g && seen(*g)) {
        return g;
      }
      std::this_thread::sleep_for(200ms);
    }
    return std::nullopt;
  }

  std::string shot(std::string_view state) const {
    return (binary_dir() / ("port-taken-" + std::string(state) + ".png")).string();
  }

  std::unique_ptr<ChildProcess> helper_;
};

TEST_F(PortTakenTest, AHeldPortIsSaidAndTakenOnceFreeAndThenAPhonePairs) {
  auto held = ChildProcess::start(namespaces_->in_server({kSystemPython, "-c", kHoldPort}));
  ASSERT_TRUE(held.ok()) << held.error().message;
  ASSERT_EQ((*held)->read_line(), "held");

  auto started =
      ChildProcess::start(namespaces_->in_server({helper_program()}), helper_environment(true));
  ASSERT_TRUE(started.ok()) << started.error().message;
  helper_ = std::move(*started);
  ChildProcess& helper = *helper_;
  EXPECT_TRUE(helper.read_error_line([](std::string_view line) {
    return line == "cannot listen on port 47821: Address already in use";
  }));

  // No link can take a phone: once the page has drawn the status, no "Show code & QR" is offered.
  // The page has fitted the window to its content, and the accent button is or is not there.
  const auto code_offered = [&](const Geometry& g, const std::string& file, bool offered) {
    return g.height < kUnfittedHeight &&
           accent_at(*desktop_, file, kShowCodeX - 140, kShowCodeY) == offered;
  };
  ASSERT_TRUE(wait_until(shot("held"),
                         [&](const Geometry& g) { return code_offered(g, shot("held"), false); }))
      << "the pairing code stayed on offer; see " << shot("held");

  // The port is freed: the helper listens on it within its retry, and says so.
  (*held)->close_stdin();
  EXPECT_EQ((*held)->wait(), 0);
  ASSERT_TRUE(helper.read_error_line(
      [](std::string_view line) { return line == "listening on port 47821 now that it is free"; }));

  // The page follows: "Show code & QR" is offered, and its QR code carries the pairing code.
  const auto offered = wait_until(
      shot("free"), [&](const Geometry& g) { return code_offered(g, shot("free"), true); });
  ASSERT_TRUE(offered) << "no pairing code on offer once the port was free; see " << shot("free");
  std::string code;
  const auto deadline = std::chrono::steady_clock::now() + kPagePatience;
  while (code.empty() && std::chrono::steady_clock::now() < deadline) {
    // A click that came before the page could take it does nothing: it is made again.
    ASSERT_TRUE(desktop_->run({"xdotool", "mousemove", std::to_string(offered->x + kShowCodeX),
                               std::to_string(offered->y + kShowCodeY), "click", "1"}));
    std::this_thread::sleep_for(500ms);
    if (window_shot(shot("code"))) {
      if (auto text = desktop_->run({"zbarimg", "--raw", "-q", shot("code")}); text) {
        const auto fields = pair_link_fields(*text);
        code = fields ? fields->value("c", "") : "";
      }
    }
  }
  ASSERT_EQ(code.size(), 6u) << "no QR code in " << shot("code");
  const auto revealed = visible_window(*desktop_);
  ASSERT_TRUE(revealed);
  ASSERT_TRUE(desktop_->run({"xdotool", "mousemove", std::to_string(revealed->x + kCloseCodeX),
                             std::to_string(revealed->y + kCloseCodeY), "click", "1"}));
  const auto concealed =
      wait_until(shot("concealed"), [&](const Geometry& g) { return g.height < revealed->height; });
  ASSERT_TRUE(concealed) << "the code stayed shown";

  // A phone asks with that code over the network and waits; the request card's Allow pairs it.
  auto asking = ChildProcess::start(
      namespaces_->in_client({test_phone_program(), "--host", kLink.server, "--port", "47821",
                              "--phone", (home_.path() / "phone.json").string(), "--name",
                              "Hall phone", "pair", code}),
      home_.environment());
  ASSERT_TRUE(asking.ok());
  ChildProcess& phone = **asking;
  bool waiting = false;
  while (!waiting) {
    const auto line = phone.read_line();
    ASSERT_TRUE(line) << "the phone ended before the helper said it waits for the answer";
    waiting = parse_line(*line).value("t", "") == "waiting";
  }
  const auto carded = wait_until(shot("request"), [&](const Geometry& g) {
    return g.height > concealed->height &&
           accent_at(*desktop_, shot("request"), kAllowX - 27, kAllowY);
  });
  ASSERT_TRUE(carded) << "no request card; see " << shot("request");
  ASSERT_TRUE(desktop_->run({"xdotool", "mousemove", std::to_string(carded->x + kAllowX),
                             std::to_string(carded->y + kAllowY), "click", "1"}));
  std::vector<std::string> answers;
  while (auto line = phone.read_line()) {
    answers.push_back(parse_line(*line).value("t", "?"));
  }
  EXPECT_EQ(phone.wait(), 0);
  EXPECT_THAT(answers, ::testing::ElementsAre("paired"));

  helper.signal(SIGTERM);
  EXPECT_EQ(helper.wait(), 0);
  const auto lines = helper.error_lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(),
                       std::string("cannot listen on port 47821: Address already in use")),
            1);
}

}  // namespace
}  // namespace tavrinel::test
