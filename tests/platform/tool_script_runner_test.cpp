// The script tool as a program: stand-in "osascript" scripts on a private search path show the
// argument vector (no shell), the trimmed output, the exit-status rule, the limit and the
// reaping of the child.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdlib>
#include <fstream>

#include "platform/script_runner/script_runner.h"
#include "src/script_runner.h"
#include "tests/e2e/temp_home.h"

namespace tavrinel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class ToolScripts : public ::testing::Test {
 protected:
  // A stand-in tool: a shell script with this body, named `name` in the test's folder.
  std::string tool(const std::string& name, const std::string& body) {
    const fs::path path = folder_.path() / name;
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    ::chmod(path.c_str(), 0755);
    return path.string();
  }
  fs::path file(const std::string& name) const { return folder_.path() / name; }

  test::TempHome folder_;
};

TEST_F(ToolScripts, OutputIsDecodedTrimmedAndUsedOnlyAfterStatusZero) {
  struct Case {
    const char* body;
    std::optional<std::string> result;
  };
  const std::vector<Case> cases = {
      {"printf '  42\\n'", "42"},
      {"true", ""},
      {"printf 'result'; exit 1", std::nullopt},
      {"printf 'caf\\303\\251 \\377\\n'", "caf\xC3\xA9 \xEF\xBF\xBD"},
      {"printf 'out'; printf 'noise' >&2", "out"},
      {"kill -TERM $$", std::nullopt},
      {"head -c 300000 /dev/zero | tr '\\0' x >&2; printf done", "done"},
  };
  for (const Case& c : cases) {
    auto runner = platform::make_tool_script_runner(tool("stand-in", c.body));
    EXPECT_EQ(run_osascript(*runner, "any script"), c.result) << c.body;
  }
}

TEST_F(ToolScripts, TheScriptIsOneArgumentAfterDashEAndNoShellSeesIt) {
  auto runner = platform::make_tool_script_runner(
      tool("recorder", "for a; do printf '[%s]' \"$a\"; done; cat; printf '|'"));
  const std::string script =
      "tell application \"X\"\n$(touch " + file("owned").string() + "); `id` ; exit 3";
  EXPECT_EQ(run_osascript(*runner, script), "[-e][" + script + "]|");
  EXPECT_FALSE(fs::exists(file("owned")));
}

TEST_F(ToolScripts, AToolThatCannotStartOrRunsTooLongGivesNothing) {
  EXPECT_EQ(run_osascript(*platform::make_tool_script_runner(file("missing").string()), "x"),
            std::nullopt);
  auto slow = platform::make_tool_script_runner(tool("slow", "printf early; exec sleep 60"), 300ms);
  EXPECT_EQ(run_osascript(*slow, "x"), std::nullopt);
  // The killed child was reaped: no child of this process is left.
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
}

TEST_F(ToolScripts, TheSystemRunnerIsTheToolWhereTheSearchPathHasOne) {
  tool("osascript", "printf 'from the tool'");
  const std::string saved = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "";
  ::setenv("PATH", folder_.path().c_str(), 1);
  EXPECT_EQ(run_osascript(*platform::make_script_runner(), "x"), "from the tool");
  ::setenv("PATH", saved.c_str(), 1);
}

}  // namespace
}  // namespace tavrinel
