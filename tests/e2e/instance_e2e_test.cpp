// One helper per data folder whatever the environment of each start: the real program under a
// private desktop with a tray host, in popover and in fallback mode, started first in one
// environment and then again in another (with and without XDG_RUNTIME_DIR, with other temporary
// folders, after the runtime folder's mode changed, beside a temporary folder where another user
// made the helper's old claim folder first). The first start is the one helper with the one tray
// item; the later start hands over to it, which shows itself, and ends.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <functional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "tests/e2e/helper_desktop.h"

namespace tavrinel::test {
namespace {

namespace fs = std::filesystem;

constexpr LinkAddresses kLink{"10.79.6.1", "10.79.6.2"};
constexpr uid_t kNobody = 65534;

// The environment of one start, laid over the desktop's (which has a private XDG_RUNTIME_DIR):
// folders are inside the test's home.
struct StartEnvironment {
  // Without XDG_RUNTIME_DIR; else the desktop's runtime folder, or `runtime` when it is named.
  bool without_runtime;
  std::string runtime;
  std::string temporary;
};
StartEnvironment desktop_runtime() {
  return {false, "", "tmp"};
}
StartEnvironment own_runtime(std::string folder) {
  return {false, std::move(folder), "tmp"};
}
StartEnvironment no_runtime(std::string temporary = "tmp") {
  return {true, "", std::move(temporary)};
}

// The old claim folder `tavrinel-helper-<uid>` in the temporary folder `tmp`, made first by
// someone else.
fs::path old_claim_folder(const fs::path& home) {
  return home / "tmp" / ("tavrinel-helper-" + std::to_string(::geteuid()));
}

using Prepare = std::function<void(const fs::path& home)>;
void nothing(const fs::path&) {}

struct EnvironmentPair {
  std::string name;
  StartEnvironment first;
  StartEnvironment second;
  // Run in the home before the first start, and between the two.
  Prepare before;
  Prepare between;
};

const std::vector<EnvironmentPair>& environment_pairs() {
  static const std::vector<EnvironmentPair> pairs = {
      {"WithoutRuntimeFolderAfterOneWithIt", desktop_runtime(), no_runtime(), nothing, nothing},
      {"WithRuntimeFolderAfterOneWithout", no_runtime(), desktop_runtime(), nothing, nothing},
      {"AnotherTemporaryFolder", no_runtime("tmp-a"), no_runtime("tmp-b"), nothing, nothing},
      {"RuntimeFolderWhoseModeChanged", own_runtime("run"), own_runtime("run"),
       [](const fs::path& home) {
         fs::create_directories(home / "run");
         ::chmod((home / "run").c_str(), 0700);
       },
       [](const fs::path& home) { ::chmod((home / "run").c_str(), 0755); }},
      {"OldClaimFolderIsALink", no_runtime(), no_runtime(),
       [](const fs::path& home) {
         fs::create_directories(home / "elsewhere");
         fs::create_directories(home / "tmp");
         fs::create_directory_symlink(home / "elsewhere", old_claim_folder(home));
       },
       nothing},
      {"OldClaimFolderOpenToAll", no_runtime(), no_runtime(),
       [](const fs::path& home) {
         fs::create_directories(old_claim_folder(home));
         ::chmod(old_claim_folder(home).c_str(), 0777);
       },
       nothing},
      {"OldClaimFolderOfAnotherUser", no_runtime(), no_runtime(),
       [](const fs::path& home) {
         fs::create_directories(old_claim_folder(home));
         ::chmod(old_claim_folder(home).c_str(), 0700);
         // Root only (the tests run as root on CI); elsewhere the folder stays the user's own.
         static_cast<void>(::chown(old_claim_folder(home).c_str(), kNobody, kNobody));
       },
       nothing},
  };
  return pairs;
}

// (the pair, fallback mode)
using Case = std::tuple<std::size_t, bool>;

class InstanceE2eTest : public HelperDesktopTest, public ::testing::WithParamInterface<Case> {
 protected:
  InstanceE2eTest() : HelperDesktopTest(kLink) {}

  const EnvironmentPair& pair() const { return environment_pairs()[std::get<0>(GetParam())]; }
  bool fallback_mode() const { return std::get<1>(GetParam()); }

  std::unique_ptr<ChildProcess> start_helper(const StartEnvironment& start) {
    std::vector<std::string> env = helper_environment(fallback_mode());
    fs::create_directories(home_.path() / start.temporary);
    env.push_back("TMPDIR=" + (home_.path() / start.temporary).string());
    if (!start.runtime.empty()) {
      env.push_back("XDG_RUNTIME_DIR=" + (home_.path() / start.runtime).string());
    }
    std::vector<std::string> line = {"env"};
    if (start.without_runtime) {
      line.insert(line.end(), {"-u", "XDG_RUNTIME_DIR"});
    }
    line.push_back(helper_program());
    auto helper = ChildProcess::start(namespaces_->in_server(line), env);
    EXPECT_TRUE(helper.ok());
    return helper ? std::move(*helper) : nullptr;
  }
};

TEST_P(InstanceE2eTest, OneHelperAndEveryLaterStartHandsOver) {
  start_services();
  pair().before(home_.path());
  auto first = start_helper(pair().first);
  ASSERT_TRUE(first);
  helper_ = first.get();
  ASSERT_TRUE(next_service_event("registered"));
  EXPECT_FALSE(main_window_visible());
  pair().between(home_.path());

  auto second = start_helper(pair().second);
  ASSERT_TRUE(second);
  // A second helper would run on with other lines; the first line tells.
  const auto said = second->read_error_line([](std::string_view) { return true; });
  ASSERT_EQ(said, "Tavrinel Helper is already running; it was asked to show itself");
  expect_handed_over(*second);

  first->signal(SIGTERM);
  EXPECT_EQ(first->wait(), 0);
  EXPECT_THAT(first->error_lines(),
              ::testing::Not(::testing::Contains(::testing::HasSubstr("only one helper"))));
}

INSTANTIATE_TEST_SUITE_P(
    EnvironmentPairs, InstanceE2eTest,
    ::testing::Combine(::testing::Range<std::size_t>(0, environment_pairs().size()),
                       ::testing::Bool()),
    [](const ::testing::TestParamInfo<Case>& info) {
      return environment_pairs()[std::get<0>(info.param)].name +
             (std::get<1>(info.param) ? "_Fallback" : "_Popover");
    });

}  // namespace
}  // namespace tavrinel::test
