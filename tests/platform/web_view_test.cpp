// Restart, the main thread's jobs, and the page's script object, the grants, the content-security
// policy and the navigation lock in the real WebKitGTK under a private X server.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

#include <nlohmann/json.hpp>

#include "testing/skip_unless_ci.h"
#include "testing/test_dirs.h"
#include "tests/e2e/desktop_session.h"

namespace tavrinel::test {
namespace {

using nlohmann::json;

std::string probe_program() {
  return (test::binary_dir() / "web-view-probe").string();
}

TEST(WebView, ScriptObjectGrantsPolicyAndNavigationLock) {
  TempHome home;
  auto desktop = DesktopSession::start(home);
  if (!desktop) {
    SKIP_UNLESS_CI(desktop.error().message);
  }
  auto probe = ChildProcess::start({probe_program()}, (*desktop)->environment());
  ASSERT_TRUE(probe.ok());
  std::map<std::string, json> found;
  while (auto line = (*probe)->read_line()) {
    const json report = json::parse(*line, nullptr, false);
    if (report.is_object() && report.contains("name")) {
      found[report["name"]] = report["value"];
    }
  }
  EXPECT_EQ((*probe)->wait(), 0);
  for (const auto& line : (*probe)->error_lines()) {
    std::cerr << "probe: " << line << '\n';
  }

  EXPECT_EQ(found["restarting"], true);
  EXPECT_EQ(found["listener_closed_by_restart"], true);
  EXPECT_EQ(found["run_on_main_at_once"], true);
  EXPECT_EQ(found["run_on_main_posted_in_order"], true);
  EXPECT_EQ(found["script_object"], true);
  EXPECT_EQ(found["echo"], json::parse(R"({"answered":true,"ok":true,"value":{"x":1}})"));
  // Calls without the per-run key get no answer at all.
  EXPECT_EQ(found["without_key"], json::parse(R"({"answered":false})"));
  EXPECT_EQ(found["wrong_key"], json::parse(R"({"answered":false})"));
  EXPECT_EQ(found["not_granted"]["ok"], false);
  EXPECT_THAT(found["not_granted"].value("error", ""),
              ::testing::HasSubstr("plugin:notification|notify not allowed on window main"));
  EXPECT_EQ(found["granted"], json::parse(R"({"answered":true,"ok":true,"value":true})"));
  // A later page script that replaces postMessage sees none of the object's calls.
  EXPECT_EQ(
      found["replaced_post_message"],
      json::parse(R"({"keySeen":false,"echoed":{"answered":true,"ok":true,"value":{"y":2}}})"));
  // The policy: no inline script, nothing from anywhere but the app scheme.
  EXPECT_EQ(found["inline_script_ran"], false);
  EXPECT_EQ(found["fetch"], "refused");
  EXPECT_THAT(found["violations"].dump(), ::testing::HasSubstr("http://127.0.0.1:9/late.png"));
  EXPECT_THAT(found["violations"].dump(),
              ::testing::HasSubstr("connect-src https://example.invalid/data.json"));
  EXPECT_EQ(found["location_after_navigation"], "app://localhost/index.html");
}

}  // namespace
}  // namespace tavrinel::test
