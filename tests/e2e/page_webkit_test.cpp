// The window's page in the real WebKitGTK window: the real program in fallback mode (the
// OS-version setting 12) under a private X server without a tray host, inside a network
// namespace of its own. The window shows the page drawn from the core; "Show code & QR" reveals
// a QR code that decodes to the pairing link; Escape hides the window. Screenshots of both
// states are left in the build folder.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "src/base64.h"
#include "testing/test_dirs.h"
#include "tests/e2e/desktop_session.h"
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

  void screenshot(const Geometry& g, const std::string& file) {
    const std::string crop = std::to_string(g.width) + "x" + std::to_string(g.height) + "+" +
                             std::to_string(g.x) + "+" + std::to_string(g.y);
    ASSERT_TRUE(desktop_->run({"import", "-window", "root", "-crop", crop, "+repage", file}));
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
  const auto hash = link->find("/p#");
  ASSERT_TRUE(link->starts_with("https://") && hash != std::string::npos) << *link;
  std::string payload = link->substr(hash + 3);
  for (char& c : payload) {
    c = c == '-' ? '+' : c == '_' ? '/' : c;
  }
  payload.append((4 - payload.size() % 4) % 4, '=');
  const auto bytes = base64_decode(payload);
  ASSERT_TRUE(bytes);
  const auto fields = nlohmann::json::parse(std::string(bytes->begin(), bytes->end()));
  EXPECT_EQ(fields["p"], 47821);
  EXPECT_EQ(fields["v"], 2);
  EXPECT_EQ(fields["c"].get<std::string>().size(), 6u);

  // Escape hides the window.
  ASSERT_TRUE(desktop_->run({"xdotool", "key", "Escape"}));
  EXPECT_TRUE(wait_window(false));
}

}  // namespace
}  // namespace tavrinel::test
