#pragma once

// The world of a whole-helper test: two network namespaces joined by one link (the helper in the
// server's, phones in the client's) and a private X11 desktop with a session bus of its own, in a
// temporary home. A machine that cannot make them skips the test, and fails it on CI.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "testing/skip_unless_ci.h"
#include "tests/e2e/desktop_session.h"
#include "tests/e2e/harness_fixture.h"
#include "tests/e2e/net_namespace.h"
#include "tests/e2e/temp_home.h"

namespace tavrinel::test {

class HelperDesktopTest : public ::testing::Test {
 protected:
  explicit HelperDesktopTest(LinkAddresses link) : link_(std::move(link)) {}

  void SetUp() override {
    const LinkAddresses addresses[] = {link_};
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

  // The helper's environment: the private desktop, no system bus (so no Avahi daemon answers) and
  // no sound server of the user's; in fallback mode, a system without the native popover.
  std::vector<std::string> helper_environment(bool fallback_mode) const {
    std::vector<std::string> env = desktop_->environment();
    env.push_back("DBUS_SYSTEM_BUS_ADDRESS=unix:path=" + (home_.path() / "no-system-bus").string());
    env.push_back("PULSE_SERVER=unix:" + (home_.path() / "no-sound-server").string());
    if (fallback_mode) {
      env.push_back("TAVRINEL_OS_VERSION=12");
    }
    return env;
  }

  // Starts the desktop services (a notification server and a tray host) with `options`.
  void start_services(std::vector<std::string> options = {}) {
    std::vector<std::string> line = {kSystemPython, desktop_services_script()};
    line.insert(line.end(), options.begin(), options.end());
    auto services = ChildProcess::start(line, desktop_->environment());
    ASSERT_TRUE(services.ok());
    services_ = std::move(*services);
    ASSERT_TRUE(next_service_event("ready"));
  }

  // The next event of the desktop services with this name.
  std::optional<nlohmann::json> next_service_event(const std::string& name) {
    while (auto line = services_->read_line()) {
      auto event = parse_line(*line);
      if (event.is_object() && event.value("event", "") == name) {
        return event;
      }
    }
    return std::nullopt;
  }

  // Whether a visible window titled "Tavrinel" (the popover's panel, or the window "main")
  // exists.
  bool main_window_visible() {
    auto found = desktop_->run({"xdotool", "search", "--onlyvisible", "--name", "^Tavrinel$"});
    return found.ok() && !found->empty();
  }

  // Polls `done` every 100 ms until it holds, within `limit`.
  static bool poll_until(const std::function<bool()>& done,
                         std::chrono::seconds limit = ChildProcess::patience) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (done()) {
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }

  // Polls the window's visibility until it is `visible`, within the children's patience.
  bool wait_main_window(bool visible) {
    return poll_until([&] { return main_window_visible() == visible; });
  }

  // A later start handed over: it ended with 0 after its one line, the running helper showed
  // itself, and the tray host holds its one item.
  void expect_handed_over(ChildProcess& later) {
    EXPECT_EQ(later.wait(), 0);
    EXPECT_THAT(
        later.error_lines(),
        ::testing::ElementsAre("Tavrinel Helper is already running; it was asked to show itself"));
    EXPECT_TRUE(wait_main_window(true)) << "the running helper did not show itself";
    services_->write_line(nlohmann::json{{"cmd", "items"}}.dump());
    const auto items = next_service_event("items");
    ASSERT_TRUE(items);
    EXPECT_EQ((*items)["services"].size(), 1u) << (*items)["services"].dump();
  }

  const LinkAddresses link_;
  TempHome home_;
  std::unique_ptr<NamespacePair> namespaces_;
  std::unique_ptr<DesktopSession> desktop_;
  std::unique_ptr<ChildProcess> services_;
};

}  // namespace tavrinel::test
