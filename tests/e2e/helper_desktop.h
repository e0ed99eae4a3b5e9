#pragma once

// The world of a whole-helper test: two network namespaces joined by one link (the helper in the
// server's, phones in the client's) and a private X11 desktop with a session bus of its own, in a
// temporary home. A machine that cannot make them skips the test, and fails it on CI.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "testing/skip_unless_ci.h"
#include "tests/e2e/desktop_session.h"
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

  const LinkAddresses link_;
  TempHome home_;
  std::unique_ptr<NamespacePair> namespaces_;
  std::unique_ptr<DesktopSession> desktop_;
};

}  // namespace tavrinel::test
