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
#include <string_view>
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

  // The next event of the desktop services with this name, while they and the helper run.
  std::optional<nlohmann::json> next_service_event(const std::string& name) {
    auto event = next_event(*services_, {name}, helper_ ? Programs{helper_} : Programs{});
    if (!event) {
      ADD_FAILURE() << event.error().message;
      return std::nullopt;
    }
    return std::move(*event);
  }

  // Whether a visible window titled "Tavrinel" (the popover's panel, or the window "main")
  // exists.
  bool main_window_visible() {
    auto found = desktop_->run({"xdotool", "search", "--onlyvisible", "--name", "^Tavrinel$"});
    return found.ok() && !found->empty();
  }

  // Waits until `done` holds, within `limit`, while the helper and the desktop services run.
  ::testing::AssertionResult poll_until(std::string_view what, const std::function<bool()>& done,
                                        std::chrono::milliseconds limit = ChildProcess::patience) {
    Programs programs;
    for (ChildProcess* program : {helper_, services_.get()}) {
      if (program != nullptr) {
        programs.push_back(program);
      }
    }
    const auto waited = wait_until(what, programs, done, limit);
    if (!waited) {
      return ::testing::AssertionFailure() << waited.error().message;
    }
    return ::testing::AssertionSuccess();
  }

  // Polls the window's visibility until it is `visible`, within the children's patience.
  ::testing::AssertionResult wait_main_window(bool visible) {
    return poll_until(visible ? "the window to show" : "the window to hide",
                      [&] { return main_window_visible() == visible; });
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
  // The helper the waits depend on: the one a test started last, or the one still running after
  // a later start ended.
  ChildProcess* helper_ = nullptr;
};

}  // namespace tavrinel::test
