// The real helper changes its environment only on its main thread before its GTK application
// runs, whose start runs the set-up and with it the threads that read the environment; in both
// modes, through the showing of its panel or window, WebKit's loading in fallback mode included,
// until it quits. A watch loaded into it reports every change made later. What those changes were
// for still holds: in fallback mode the helper maps no GL driver, and WebKit's processes, started
// later, carry the environment as the user set it.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/e2e/environment_watch.h"
#include "tests/e2e/helper_desktop.h"
#include "tests/e2e/process_tree.h"

namespace tavrinel::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr LinkAddresses kLink{"10.79.9.1", "10.79.9.2"};
// The user's own choice of EGL vendor files, which the helper's processes must keep.
constexpr std::string_view kUserVendorFiles = "/usr/share/glvnd/egl_vendor.d/50_mesa.json";

// The lines of a process's file under /proc (`environ`: NUL-separated entries; `maps`: lines).
std::vector<std::string> proc_entries(pid_t pid, const std::string& file, char separator) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/" + file);
  std::vector<std::string> entries;
  for (std::string entry; std::getline(in, entry, separator);) {
    entries.push_back(entry);
  }
  return entries;
}

class EnvironmentTest : public HelperDesktopTest {
 protected:
  EnvironmentTest() : HelperDesktopTest(kLink) {}

  void SetUp() override {
    HelperDesktopTest::SetUp();
    if (IsSkipped()) {
      return;
    }
    start_services();
  }

  // The helper with the watch loaded, in its namespace; the user has chosen EGL vendor files.
  std::unique_ptr<ChildProcess> start_watched_helper(bool fallback) {
    const char* sanitizer = std::getenv("ASAN_OPTIONS");
    // A sanitizer build wants its run time first among the libraries; the watch comes first.
    const std::string asan_options = std::string(sanitizer != nullptr ? sanitizer : "") +
                                     (sanitizer != nullptr ? ":" : "") + "verify_asan_link_order=0";
    auto env = helper_environment(fallback);
    env.push_back("__EGL_VENDOR_LIBRARY_FILENAMES=" + std::string(kUserVendorFiles));
    auto helper = ChildProcess::start(
        namespaces_->in_server({"env", "LD_PRELOAD=" + environment_watch_library(),
                                "ASAN_OPTIONS=" + asan_options, helper_program()}),
        env);
    EXPECT_TRUE(helper.ok());
    return helper ? std::move(*helper) : nullptr;
  }

  // The height of the visible window titled "Tavrinel" (the window "main" or the panel); 0 while
  // none shows.
  int shown_height() {
    const auto height = desktop_->run(
        {"sh", "-c",
         "xdotool search --onlyvisible --name '^Tavrinel$' getwindowgeometry --shell | "
         "sed -n 's/^HEIGHT=//p' | sort -n | tail -1"});
    return height ? std::atoi(height->c_str()) : 0;
  }
};

TEST_F(EnvironmentTest, TheHelperChangesItsEnvironmentOnlyBeforeItsApplicationRuns) {
  for (const bool fallback : {false, true}) {
    SCOPED_TRACE(fallback ? "fallback mode" : "popover mode");
    auto helper = start_watched_helper(fallback);
    ASSERT_TRUE(helper);
    helper_ = helper.get();
    ASSERT_TRUE(next_service_event("registered"));
    EXPECT_THAT(proc_entries(helper->pid(), "maps", '\n'),
                ::testing::Contains(::testing::HasSubstr(environment_watch_library())))
        << "the watch is not loaded";

    // The icon shows the panel, or in fallback mode the window, whose page loads WebKit into the
    // helper and starts WebKit's processes; the page has drawn once it has fitted the window to
    // its content (until then the window has its configured height, 620).
    services_->write_line(json{{"cmd", "activate"}, {"x", 1000}, {"y", 20}}.dump());
    if (fallback) {
      ASSERT_TRUE(poll_until(
          "the page to fit the window",
          [&] {
            const int height = shown_height();
            return height > 0 && height != 620;
          },
          kPagePatience))
          << "the page never fitted the window";
      for (const auto& line : proc_entries(helper->pid(), "maps", '\n')) {
        for (const char* driver : {"libLLVM", "/dri/", "libEGL_mesa", "libgallium"}) {
          EXPECT_EQ(line.find(driver), std::string::npos) << "a GL driver is mapped: " << line;
        }
      }
      int webkit_processes = 0;
      for (const auto& [pid, name] : descendants(helper->pid())) {
        if (!name.starts_with("WebKit")) {
          continue;
        }
        ++webkit_processes;
        const auto environment = proc_entries(pid, "environ", '\0');
        EXPECT_THAT(environment, ::testing::Contains("__EGL_VENDOR_LIBRARY_FILENAMES=" +
                                                     std::string(kUserVendorFiles)))
            << name;
        EXPECT_THAT(environment,
                    ::testing::Not(::testing::Contains(::testing::StartsWith("GDK_DEBUG="))))
            << name;
      }
      EXPECT_GT(webkit_processes, 0);
    } else {
      ASSERT_TRUE(poll_until("the panel to show", [&] { return shown_height() > 0; }))
          << "the panel never showed";
    }

    helper->signal(SIGTERM);
    EXPECT_EQ(helper->wait(), 0);
    std::vector<std::string> late;
    for (const auto& line : helper->error_lines()) {
      if (line.starts_with(kLateChange)) {
        late.push_back(line);
      }
    }
    EXPECT_THAT(late, ::testing::IsEmpty());
    EXPECT_THAT(helper->error_lines(), ::testing::Not(::testing::Contains(::testing::HasSubstr(
                                           "Disabled hardware acceleration"))));
  }
}

}  // namespace
}  // namespace tavrinel::test
