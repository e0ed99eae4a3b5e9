// Installation over the real layers, as a user meets it: the helper (a probe that installs as
// the helper does) runs from a copy in a folder, checks a real HTTPS feed, and installs a
// package signed at test time by the minisign tool into its own folder with the real unpacker,
// folder installer and restart by exec. The new program of a good package is the system's echo,
// which shows the restart's arguments.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <iterator>

#include "testing/test_dirs.h"
#include "tests/updates/elf_programs.h"
#include "tests/updates/update_fixture.h"

namespace tavrinel {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::UpdateWorld;

std::string read_bytes(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

void write_bytes(const fs::path& path, const std::string& bytes, mode_t mode = 0644) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
  ::chmod(path.c_str(), mode);
}

mode_t mode_of(const fs::path& path) {
  struct stat info {};
  ::lstat(path.c_str(), &info);
  return info.st_mode & 07777;
}

// Everything below `folder`: each path with its kind, mode and content (or link target).
std::map<std::string, std::string> snapshot(const fs::path& folder) {
  std::map<std::string, std::string> entries;
  for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator();
       ++it) {
    std::string what = std::to_string(mode_of(it->path())) + " ";
    if (it->is_symlink()) {
      what += "link " + fs::read_symlink(it->path()).string();
    } else if (it->is_directory()) {
      what += "folder";
    } else {
      what += std::to_string(std::hash<std::string>{}(read_bytes(it->path())));
    }
    entries[it->path().lexically_relative(folder).string()] = what;
  }
  return entries;
}

struct Case {
  const char* name;
  // Where the helper runs from, below the test's home, and whether that folder is marked.
  std::string folder = "opt/tavrinel-helper";
  bool marked = true;
  // Changes the package's folder, which holds the new program, the marker and version.txt.
  std::function<void(const fs::path&)> change_package = [](const fs::path&) {};
  std::string offered = "2.0.0";
  std::string signed_version = "2.0.0";
  std::string signed_platform = {};  // empty: this machine's
  // Empty: installed and restarted. Otherwise the installation's error text, or its beginning
  // when it ends in "…".
  std::string error = {};
  bool downloaded = true;
};

class UpdatesInstallFolderTest : public ::testing::Test {
 protected:
  void SetUp() override { REQUIRE_UPDATE_WORLD(world); }

  UpdateWorld world;
  std::string machine = updater_settings_for_this_system("", "1.0.0").machine_platform_key();
  std::string echo = test::program_for_this_machine();
};

TEST_F(UpdatesInstallFolderTest, OnlyTheHelpersOwnFolderTakesASoundPackageAndNothingElseChanges) {
  const std::string echo_program = echo;
  const std::vector<Case> cases = {
      {.name = "a marked folder"},
      {.name = "a folder of other programs (~/.local/bin)",
       .folder = ".local/bin",
       .marked = false,
       .error = "Updates are installed only into the folder of a release package, which holds "
                "tavrinel-helper.install beside the program; HOME/.local/bin is not one. Run the "
                "helper from the folder its release package unpacks to.",
       .downloaded = false},
      {.name = "an older package replayed under a newer feed version",
       .offered = "99.0.0",
       .signed_version = "0.9.0",
       .error = "The update package is signed as version 0.9.0, but the feed offers version "
                "99.0.0"},
      {.name = "the other platform's package",
       .signed_platform = "linux-other",
       .error = "The update package is signed for linux-other, not for this machine (MACHINE)"},
      {.name = "a program that is not executable",
       .change_package = [](const fs::path& p) { ::chmod((p / "tavrinel-helper").c_str(), 0644); },
       .error = "The update package cannot be installed: the package's program tavrinel-helper "
                "is not executable"},
      {.name = "a program for another machine",
       .change_package =
           [&](const fs::path& p) {
             write_bytes(p / "tavrinel-helper", test::for_another_machine(echo_program), 0755);
           },
       .error = "The update package cannot be installed: the package's program tavrinel-helper "
                "is not a program for this machine …"},
      {.name = "a program whose exec fails after the swap",
       .change_package =
           [&](const fs::path& p) {
             write_bytes(p / "tavrinel-helper", test::with_missing_loader(echo_program), 0755);
           },
       .error = "The new version could not be started, so the previous one was put back: cannot "
                "start HOME/opt/tavrinel-helper/tavrinel-helper: No such file or directory"},
      {.name = "a symbolic link out of the folder",
       .change_package = [](const fs::path& p) { fs::create_symlink("../secret", p / "secret"); },
       .error = "Could not unpack the update package: cannot unpack tavrinel-helper/secret: the "
                "symbolic link leads outside the package (../secret)"},
      {.name = "a symbolic link to a system file, after a folder of mode 0000",
       .change_package =
           [](const fs::path& p) {
             fs::create_directories(p / "a-locked");
             write_bytes(p / "a-locked" / "inside.txt", "x");
             ::chmod((p / "a-locked").c_str(), 0);
             fs::create_symlink("/etc/passwd", p / "passwd");
           },
       .error = "Could not unpack the update package: cannot unpack tavrinel-helper/passwd: the "
                "symbolic link leads outside the package (/etc/passwd)"},
      {.name = "modes 0777, 4755 and 0000",
       .change_package =
           [](const fs::path& p) {
             ::chmod((p / "tavrinel-helper").c_str(), 04755);
             write_bytes(p / "shared" / "notes.txt", "x", 0666);
             ::chmod((p / "shared").c_str(), 0777);
             fs::create_directories(p / "locked");
             ::chmod((p / "locked").c_str(), 0);
           }},
  };
  // Each case in a home of its own, with a site of its own; the probes run at once.
  struct Run {
    const Case* c;
    std::unique_ptr<test::TempHome> home = std::make_unique<test::TempHome>();
    fs::path folder = {};
    std::map<std::string, std::string> before = {};
    std::string package_path = {};
    std::vector<std::string> arguments = {};
    std::unique_ptr<test::ChildProcess> probe = {};
  };
  std::vector<Run> runs;
  json routes = json::object();
  for (const auto& c : cases) {
    Run& run = runs.emplace_back(Run{.c = &c});
    const int n = static_cast<int>(runs.size());

    // The helper where the user put it.
    run.folder = run.home->path() / c.folder;
    fs::create_directories(run.folder);
    fs::copy_file(test::binary_dir() / "update-probe", run.folder / "tavrinel-helper");
    write_bytes(run.folder / "version.txt", "1.0.0");
    if (c.marked) {
      write_bytes(run.folder / kInstallMarkerName, install_marker_text(machine) + "\n");
    } else {
      write_bytes(run.folder / "other-tool", "#!/bin/sh\n", 0755);
      write_bytes(run.folder / "notes.txt", "notes");
    }
    run.before = snapshot(run.home->path());

    // The release package and the feed that offers it.
    const auto source = world.folder() / ("release-" + std::to_string(n));
    const auto bundle = source / "tavrinel-helper";
    write_bytes(bundle / "tavrinel-helper", echo, 0755);
    write_bytes(bundle / kInstallMarkerName, install_marker_text(machine) + "\n");
    write_bytes(bundle / "version.txt", c.offered);
    c.change_package(bundle);
    const auto package = world.pack(source);
    run.package_path = "/package-" + std::to_string(n) + ".tar.gz";
    world.write_file(run.package_path.substr(1), package);
    const auto signature =
        world.sign(package, world.key(), false,
                   release_trusted_comment(
                       c.signed_version, c.signed_platform.empty() ? machine : c.signed_platform));
    const json release = {
        {"version", c.offered},
        {"platforms",
         {{machine, {{"url", world.origin() + run.package_path}, {"signature", signature}}}}}};
    const auto feed = release.dump();
    const std::string site = "/site-" + std::to_string(n);
    world.write_file("feed-" + std::to_string(n) + ".json",
                     std::vector<std::uint8_t>(feed.begin(), feed.end()));
    routes[site + "/updates/linux.json"] = {{"status", 200},
                                            {"file", "feed-" + std::to_string(n) + ".json"}};
    routes[run.package_path] = {{"status", 200}, {"file", run.package_path.substr(1)}};
    run.arguments = {world.ca_file().string(), world.origin() + site, world.key().setting};
  }
  world.set_routes(routes);
  for (auto& run : runs) {
    std::vector<std::string> argv = {(run.folder / "tavrinel-helper").string()};
    argv.insert(argv.end(), run.arguments.begin(), run.arguments.end());
    auto probe = test::ChildProcess::start(argv);
    ASSERT_TRUE(probe.ok()) << probe.error().message;
    run.probe = std::move(*probe);
  }

  for (auto& run : runs) {
    const Case& c = *run.c;
    SCOPED_TRACE(c.name);
    const auto& folder = run.folder;
    const auto program = folder / "tavrinel-helper";
    std::vector<json> lines;
    while (auto line = run.probe->read_line()) {
      lines.push_back(json::parse(*line, nullptr, false));
      if (lines.back().is_discarded()) {
        lines.back() = *line;  // the new program's own output
      }
    }
    EXPECT_EQ(run.probe->wait(), 0);
    if (lines.size() < 2) {
      ADD_FAILURE() << "the probe ended after " << lines.size() << " lines";
      continue;
    }
    EXPECT_EQ(lines[0], json({{"check", true}}));

    bool downloaded = false;
    for (const auto& request : world.requests()) {
      downloaded = downloaded || request["path"] == run.package_path;
    }
    EXPECT_EQ(downloaded, c.downloaded);

    if (c.error.empty()) {
      // The new program took the old one's place and was started with the same arguments.
      EXPECT_EQ(lines.back(),
                json(run.arguments[0] + " " + run.arguments[1] + " " + run.arguments[2]));
      EXPECT_EQ(read_bytes(program), echo);
      EXPECT_EQ(read_bytes(folder / "version.txt"), "2.0.0");
      for (const auto& [path, mode] :
           std::vector<std::pair<fs::path, mode_t>>{{program, 0755},
                                                    {folder / "shared", 0755},
                                                    {folder / "shared" / "notes.txt", 0644},
                                                    {folder / "locked", 0700}}) {
        if (fs::exists(path)) {
          EXPECT_EQ(mode_of(path), mode) << path;
        }
      }
      continue;
    }
    std::string error = c.error;
    for (const auto& [name, value] :
         {std::pair<std::string, std::string>{"HOME", run.home->path()}, {"MACHINE", machine}}) {
      if (const auto at = error.find(name); at != std::string::npos) {
        error.replace(at, name.size(), value);
      }
    }
    const auto& last = lines.back();
    if (!last.is_object() || !last.contains("install")) {
      ADD_FAILURE() << "installed: " << last.dump();
      continue;
    }
    const std::string message = last["install"];
    if (error.ends_with("…")) {
      EXPECT_TRUE(message.starts_with(error.substr(0, error.size() - 3))) << message;
    } else {
      EXPECT_EQ(message, error);
    }
    const auto error_lines = run.probe->error_lines();
    EXPECT_NE(
        std::find(error_lines.begin(), error_lines.end(), "update install failed: " + message),
        error_lines.end());
    // Nothing of the user's files changed, and nothing was left beside them.
    EXPECT_EQ(snapshot(run.home->path()), run.before);
  }
}

}  // namespace
}  // namespace tavrinel
