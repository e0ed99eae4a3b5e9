/*
 * Checks where the data and log folders land for a given set of environment variables. Each row of
 * the table builds a lookup over its own map, and both folder functions are asked through it.
 */
#include "platform/paths/paths.h"

#include <gtest/gtest.h>

#include <map>

namespace tavrinel::platform {
namespace {

struct Case {
  const char* what;
  std::map<std::string, std::string> env;
  std::optional<std::string> data;  // nullopt: an error
  std::optional<std::string> logs;
};

TEST(AppPaths, XdgFoldersWithTheirDefaultsUnderHome) {
  // An XDG folder counts only when it is an absolute path: "state" is relative, so the logs fall
  // back to /home/ana/.local/state. HOME is needed only for such a fallback, so two absolute XDG
  // folders do without it.
  const std::vector<Case> cases = {
      {"defaults under HOME",
       {{"HOME", "/home/ana"}},
       "/home/ana/.local/share/com.example.app",
       "/home/ana/.local/state/Example App"},
      {"XDG folders win",
       {{"HOME", "/home/ana"}, {"XDG_DATA_HOME", "/d"}, {"XDG_STATE_HOME", "/s"}},
       "/d/com.example.app",
       "/s/Example App"},
      {"empty or relative XDG folders are ignored",
       {{"HOME", "/home/ana"}, {"XDG_DATA_HOME", ""}, {"XDG_STATE_HOME", "state"}},
       "/home/ana/.local/share/com.example.app",
       "/home/ana/.local/state/Example App"},
      {"XDG folders without HOME",
       {{"XDG_DATA_HOME", "/d"}, {"XDG_STATE_HOME", "/s"}},
       "/d/com.example.app",
       "/s/Example App"},
      {"nothing set", {}, std::nullopt, std::nullopt},
      {"empty HOME counts as none", {{"HOME", ""}}, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Holds the row by reference, which is enough because the lookup is used only within this pass
    // of the loop.
    const EnvLookup env = [&](const char* name) -> std::optional<std::string> {
      const auto found = c.env.find(name);
      if (found == c.env.end()) {
        return std::nullopt;
      }
      return found->second;
    };
    const auto data = app_data_dir("com.example.app", env);
    if (c.data) {
      ASSERT_TRUE(data.ok()) << data.error().message;
      EXPECT_EQ(data->string(), *c.data);
    } else {
      EXPECT_FALSE(data.ok());
    }
    const auto logs = app_log_dir("Example App", env);
    // A failure becomes nullopt, so one comparison covers both outcomes.
    EXPECT_EQ(logs ? std::optional(logs->string()) : std::nullopt, c.logs);
  }
}

}  // namespace
}  // namespace tavrinel::platform
