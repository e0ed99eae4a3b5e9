// Installation over the real layers, as a user meets it: the helper (a probe that installs as
// the helper does) runs from a copy in a folder, checks a real HTTPS feed, and installs a
// package signed at test time by the minisign tool into its own folder with the real unpacker,
// folder installer and restart by exec. The new program of a good package says its version when
// asked and otherwise shows the restart's arguments. Where a disk must fill up or refuse writes,
// the install folder's parent is a small file system in a mount namespace of the probe's own.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <random>
#include <thread>

#include "src/updates_start.h"
#include "testing/test_dirs.h"
#include "tests/updates/elf_programs.h"
#include "tests/updates/processes_below.h"
#include "tests/updates/update_fixture.h"

namespace tavrinel {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::UpdateWorld;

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
      what += std::to_string(std::hash<std::string>{}(test::read_text(it->path())));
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
  // Whether an earlier update left its backup beside the folder: it stays until a new version
  // has reached its listener, which the probe never does.
  bool earlier_backup = false;
  // Empty: the home's own disk. Otherwise the folder's parent is a small file system of its own:
  // "bytes:N" leaves N bytes free on it, "inodes:N" room for N more entries, "read-only" refuses
  // every write.
  std::string disk = {};
  // Changes the package's folder, which holds the new program, the marker and version.txt.
  std::function<void(const fs::path&)> change_package = [](const fs::path&) {};
  // More for tar to pack beside the package's folder.
  std::vector<std::string> pack_more = {};
  std::string offered = "2.0.0";
  std::string signed_version = "2.0.0";
  std::string signed_platform = {};  // empty: this machine's
  // Empty: installed and restarted. Otherwise the installation's error text, or its beginning
  // when it ends in "…".
  std::string error = {};
  bool downloaded = true;
};

// Runs the probe with the install folder's parent ($1) a small file system made from the
// prepared folder ($2) as the disk ($3) says; says it is ready, waits for a line, runs the
// probe, says how it ended and waits for a line again, so that the test can look at the folder
// through /proc/PID/root while the file system lasts.
constexpr const char* kSmallDisk = R"(
parent=$1 prepared=$2 disk=$3
shift 3
set -e
free=0
case $disk in bytes:*) free=${disk#bytes:};; esac
kib=$(du -sk "$prepared" | cut -f1)
# Three times the prepared folder: room for a new program larger than the old one.
mount -t tmpfs -o size=$((3 * kib + free / 1024 + 1024))k,nr_inodes=64 tmpfs "$parent"
cp -a "$prepared"/. "$parent"/
case $disk in
  bytes:*)
    dd if=/dev/zero of="$parent/.filler" bs=4096 2>/dev/null || true
    truncate -s -"$free" "$parent/.filler";;
  inodes:*)
    i=0
    while touch "$parent/.filler-$i" 2>/dev/null; do i=$((i + 1)); done
    n=${disk#inodes:}
    while [ "$n" -gt 0 ]; do i=$((i - 1)); n=$((n - 1)); rm "$parent/.filler-$i"; done;;
  read-only)
    mount -o remount,ro "$parent";;
esac
echo '{"ready": true}'
read -r go
set +e
"$@"
echo "{\"ended\": $?}"
read -r go
)";

constexpr std::size_t kFeedLimit = static_cast<std::size_t>(-1);

class UpdatesInstallFolderTest : public ::testing::Test {
 protected:
  void SetUp() override { REQUIRE_UPDATE_WORLD(world); }

  // Whether this machine lets a test mount a file system in a namespace of its own.
  static std::optional<std::string> no_mount_namespace() {
    const auto outcome = test::run_command(
        {"unshare", "-rm", "sh", "-c", "mount -t tmpfs tmpfs /mnt && mount -o remount,ro /mnt"});
    if (outcome.status != 0) {
      return "no mount namespace for a small disk: " + outcome.error_text;
    }
    return std::nullopt;
  }

  void run_cases(const std::vector<Case>& cases);

  // The helper in a marked folder of a home of its own, and a feed that offers version 2.0.0, a
  // sound package whose new program starts as `start` says (the second line of its version.txt).
  struct Offer {
    std::unique_ptr<test::TempHome> home = std::make_unique<test::TempHome>();
    fs::path folder = {};
    std::vector<std::string> argv = {};
  };
  // `notes`: how long the release's notes are; kFeedLimit: as long as the feed's whole limit
  // allows.
  Offer offer_new_version(const std::string& start, std::size_t notes = 0);

  UpdateWorld world;
  std::string machine = updater_settings_for_this_system("", "1.0.0").machine_platform_key();
  std::string new_program = test::read_text(test::binary_dir() / "new-version-probe");
};

void UpdatesInstallFolderTest::run_cases(const std::vector<Case>& cases) {
  // Each case in a home of its own, with a site of its own; the probes run at once.
  struct Run {
    const Case* c;
    std::unique_ptr<test::TempHome> home = std::make_unique<test::TempHome>();
    fs::path folder = {};
    // Where the test sees the folder's parent: through the probe's namespace on a small disk.
    fs::path seen_parent = {};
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

    // The helper where the user put it; on a small disk, prepared beside it and copied there.
    run.folder = run.home->path() / c.folder;
    const auto made =
        c.disk.empty() ? run.folder : run.home->path() / "prepared" / run.folder.filename();
    fs::create_directories(made);
    fs::create_directories(run.folder.parent_path());
    fs::copy_file(test::binary_dir() / "update-probe", made / "tavrinel-helper");
    write_bytes(made / "version.txt", "1.0.0");
    if (c.marked) {
      write_bytes(made / kInstallMarkerName, install_marker_text(machine) + "\n");
    } else {
      write_bytes(made / "other-tool", "#!/bin/sh\n", 0755);
      write_bytes(made / "notes.txt", "notes");
    }
    fs::create_directories(run.home->path() / "Documents" / "tavrinel-helper");
    write_bytes(run.home->path() / "Documents" / "tavrinel-helper" / "letter.txt", "the user's");
    if (c.earlier_backup) {
      write_bytes(run.folder.parent_path() / ".tavrinel-helper.update-A1b2C3" / "previous" /
                      "tavrinel-helper",
                  "0.9.0");
    }
    if (c.disk.empty()) {
      run.before = snapshot(run.home->path());
    }

    // The release package and the feed that offers it.
    const auto source = world.folder() / ("release-" + std::to_string(n));
    const auto bundle = source / "tavrinel-helper";
    write_bytes(bundle / "tavrinel-helper", new_program, 0755);
    write_bytes(bundle / kInstallMarkerName, install_marker_text(machine) + "\n");
    write_bytes(bundle / "version.txt", c.offered);
    c.change_package(bundle);
    const auto package = world.pack(source, c.pack_more);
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
    if (!run.c->disk.empty()) {
      argv.insert(argv.begin(), {"unshare", "-rm", "sh", "-c", kSmallDisk, "sh",
                                 run.folder.parent_path().string(),
                                 (run.home->path() / "prepared").string(), run.c->disk});
    }
    auto probe = test::ChildProcess::start(argv);
    ASSERT_TRUE(probe.ok()) << probe.error().message;
    run.probe = std::move(*probe);
    if (!run.c->disk.empty()) {
      const auto ready = run.probe->read_line();
      if (ready != R"({"ready": true})") {
        run.probe->signal(SIGKILL);
        FAIL() << run.c->name << ": " << ready.value_or("(no line)") << "; "
               << ::testing::PrintToString(run.probe->error_lines());
      }
      run.seen_parent = fs::path("/proc") / std::to_string(run.probe->pid()) / "root" /
                        run.folder.parent_path().relative_path();
      run.before = snapshot(run.seen_parent);
      run.probe->write_line("go");
    }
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
      } else if (lines.back().is_object() && lines.back().contains("ended")) {
        EXPECT_EQ(lines.back()["ended"], 0);
        lines.pop_back();
        break;
      }
    }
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
      EXPECT_EQ(run.probe->wait(), 0);
      // The new program took the old one's place and was started with the same arguments.
      EXPECT_EQ(lines.back(),
                json(run.arguments[0] + " " + run.arguments[1] + " " + run.arguments[2]));
      EXPECT_EQ(test::read_text(program), new_program);
      EXPECT_EQ(test::read_text(folder / "version.txt"), "2.0.0");
      if (c.earlier_backup) {
        EXPECT_EQ(test::read_text(folder.parent_path() / ".tavrinel-helper.update-A1b2C3" /
                                  "previous" / "tavrinel-helper"),
                  "0.9.0");
      }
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
    EXPECT_EQ(message.find_first_of("\n\r\x1b"), std::string::npos) << message;
    // The old program still runs, nothing of the user's files changed, and nothing was left
    // beside them.
    const auto old_program =
        c.disk.empty() ? program : run.seen_parent / folder.filename() / "tavrinel-helper";
    auto old = test::ChildProcess::start({old_program.string(), "--version"});
    ASSERT_TRUE(old.ok()) << old.error().message;
    EXPECT_EQ((*old)->read_line(), "tavrinel-helper 1.0.0");
    EXPECT_EQ((*old)->wait(), 0);
    EXPECT_EQ(snapshot(c.disk.empty() ? run.home->path() : run.seen_parent), run.before);
    EXPECT_EQ(test::read_text(run.home->path() / "Documents" / "tavrinel-helper" / "letter.txt"),
              "the user's");
    if (!c.disk.empty()) {
      run.probe->write_line("done");
    }
    EXPECT_EQ(run.probe->wait(), 0);
    const auto error_lines = run.probe->error_lines();
    EXPECT_NE(
        std::find(error_lines.begin(), error_lines.end(), "update install failed: " + message),
        error_lines.end());
    EXPECT_EQ(
        std::find(error_lines.begin(), error_lines.end(), "update install failed: all is well"),
        error_lines.end());
  }
}

UpdatesInstallFolderTest::Offer UpdatesInstallFolderTest::offer_new_version(
    const std::string& start, std::size_t notes) {
  Offer offer;
  offer.folder = offer.home->path() / "opt" / "tavrinel-helper";
  fs::create_directories(offer.folder);
  fs::copy_file(test::binary_dir() / "update-probe", offer.folder / "tavrinel-helper");
  write_bytes(offer.folder / "version.txt", "1.0.0");
  write_bytes(offer.folder / kInstallMarkerName, install_marker_text(machine) + "\n");

  const auto source = world.folder() / "release";
  const auto bundle = source / "tavrinel-helper";
  write_bytes(bundle / "tavrinel-helper", new_program, 0755);
  write_bytes(bundle / kInstallMarkerName, install_marker_text(machine) + "\n");
  write_bytes(bundle / "version.txt", "2.0.0\n" + start + "\n");
  const auto package = world.pack(source);
  world.write_file("package.tar.gz", package);
  json release = {{"version", "2.0.0"},
                  {"notes", ""},
                  {"platforms",
                   {{machine,
                     {{"url", world.origin() + "/package.tar.gz"},
                      {"signature", world.sign(package, world.key())}}}}}};
  const std::size_t limit = UpdateLimits{}.feed_max_bytes;
  release["notes"] = std::string(notes == kFeedLimit ? limit - release.dump().size() : notes, 'n');
  const auto feed = release.dump();
  world.write_file("feed.json", std::vector<std::uint8_t>(feed.begin(), feed.end()));
  world.set_routes({{"/site/updates/linux.json", {{"status", 200}, {"file", "feed.json"}}},
                    {"/package.tar.gz", {{"status", 200}, {"file", "package.tar.gz"}}}});
  offer.argv = {(offer.folder / "tavrinel-helper").string(), world.ca_file().string(),
                world.origin() + "/site", world.key().setting};
  return offer;
}

// What the previous version's update row and its one line on standard error say.
constexpr const char* kCouldNotStart =
    "The new version 2.0.0 could not start, so the previous version was put back";

// The new version answers "--version" as it should, so it is swapped in, and then dies at every
// start. The start after the one that died puts the previous version back and runs it, which
// shows why in its update row. However long the release notes the feed offered, up to the
// feed's whole limit, the note of the restart holds what the put-back needs.
TEST_F(UpdatesInstallFolderTest, ANewVersionThatDiesAtItsFirstStartIsReplacedByThePreviousOne) {
  for (const std::size_t notes :
       {std::size_t{0}, std::size_t{1024}, std::size_t{70 * 1024}, kFeedLimit}) {
    SCOPED_TRACE(notes);
    const auto offer = offer_new_version("crashes at start", notes);
    const auto program = offer.folder / "tavrinel-helper";

    auto updating = test::ChildProcess::start(offer.argv);
    ASSERT_TRUE(updating.ok()) << updating.error().message;
    EXPECT_EQ((*updating)->read_line(), json({{"check", true}}).dump());
    EXPECT_EQ((*updating)->read_line(), json("restarting").dump());
    EXPECT_EQ((*updating)->wait(), 128 + SIGSEGV);
    EXPECT_TRUE(test::read_text(program) == new_program) << "the new program is not in place";

    auto next = test::ChildProcess::start(offer.argv);
    ASSERT_TRUE(next.ok()) << next.error().message;
    EXPECT_EQ((*next)->read_line(),
              json({{"update", {{"version", "2.0.0"}, {"error", kCouldNotStart}}}}).dump());
    EXPECT_EQ((*next)->wait(), 0);
    EXPECT_EQ((*next)->error_lines(),
              std::vector<std::string>{std::string("update install failed: ") + kCouldNotStart});
    EXPECT_TRUE(test::read_text(program) == test::read_text(test::binary_dir() / "update-probe"))
        << "the previous program is not back";
    EXPECT_EQ(test::read_text(offer.folder / "version.txt"), "1.0.0");

    // Until the previous version reaches its listener, each of its starts says so again.
    auto again = test::ChildProcess::start(offer.argv);
    ASSERT_TRUE(again.ok()) << again.error().message;
    EXPECT_EQ((*again)->read_line(),
              json({{"update", {{"version", "2.0.0"}, {"error", kCouldNotStart}}}}).dump());
    EXPECT_EQ((*again)->wait(), 0);
    EXPECT_TRUE((*again)->error_lines().empty());
  }
}

// The note of the restart in the staging folder beside `folder`, once it is there.
std::string restart_note_beside(const fs::path& folder) {
  for (const auto& entry : fs::directory_iterator(folder.parent_path())) {
    if (entry.path().filename().string().starts_with("." + folder.filename().string())) {
      return test::read_text(entry.path() / "note");
    }
  }
  return "";
}

// A quit by interrupt or termination request at any moment of the first start, from the very
// first one on, is no death: the process ends with status 0, and the next start is a first
// start of the new version again, which puts nothing back.
TEST_F(UpdatesInstallFolderTest, AQuitAtAnyMomentOfTheFirstStartDidNotDie) {
  enum class Moment { HandlerInPlace, NoteMarked, Running };
  for (const int number : {SIGTERM, SIGINT}) {
    for (const auto moment : {Moment::HandlerInPlace, Moment::NoteMarked, Moment::Running}) {
      SCOPED_TRACE(std::to_string(number) + " at moment " +
                   std::to_string(static_cast<int>(moment)));
      const auto offer = offer_new_version("waits");
      const std::string arguments = offer.argv[1] + " " + offer.argv[2] + " " + offer.argv[3];

      auto first = test::ChildProcess::start(offer.argv);
      ASSERT_TRUE(first.ok()) << first.error().message;
      EXPECT_EQ((*first)->read_line(), json({{"check", true}}).dump());
      EXPECT_EQ((*first)->read_line(), json("restarting").dump());
      // The installing probe catches neither signal: the new program's handler is its own.
      ASSERT_TRUE((*first)->wait_catching(number));
      if (moment == Moment::NoteMarked) {
        const auto deadline = std::chrono::steady_clock::now() + test::ChildProcess::patience;
        while (read_restart_note(restart_note_beside(offer.folder)).value_or(RestartNote{}).stage !=
                   RestartStage::Starting &&
               std::chrono::steady_clock::now() < deadline) {
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
      } else if (moment == Moment::Running) {
        EXPECT_EQ((*first)->read_line(), arguments);
      }
      (*first)->signal(number);
      EXPECT_EQ((*first)->wait(), 0);

      auto next = test::ChildProcess::start(offer.argv);
      ASSERT_TRUE(next.ok()) << next.error().message;
      EXPECT_EQ((*next)->read_line(), arguments);
      (*next)->write_line("listening");
      EXPECT_EQ((*next)->wait(), 0);
      EXPECT_TRUE((*next)->error_lines().empty()) << (*next)->error_lines().front();
      EXPECT_TRUE(test::read_text(offer.folder / "tavrinel-helper") == new_program)
          << "the new program is not in place";
    }
  }
}

// The first start of the new version waits (for the keyring, say) and the user quits it: that
// is no failure to start, nor is a second start while it runs. The next start is a first start
// again, and once it reaches its listener the previous version goes.
TEST_F(UpdatesInstallFolderTest, AFirstStartThatWasQuitWhileItWaitedDidNotDie) {
  const auto offer = offer_new_version("waits");
  const auto program = offer.folder / "tavrinel-helper";
  const std::string arguments = offer.argv[1] + " " + offer.argv[2] + " " + offer.argv[3];

  auto first = test::ChildProcess::start(offer.argv);
  ASSERT_TRUE(first.ok()) << first.error().message;
  EXPECT_EQ((*first)->read_line(), json({{"check", true}}).dump());
  EXPECT_EQ((*first)->read_line(), json("restarting").dump());
  EXPECT_EQ((*first)->read_line(), arguments);

  auto meanwhile = test::ChildProcess::start(offer.argv);
  ASSERT_TRUE(meanwhile.ok()) << meanwhile.error().message;
  EXPECT_EQ((*meanwhile)->read_line(), arguments);
  (*meanwhile)->write_line("quit");
  EXPECT_EQ((*meanwhile)->wait(), 0);
  (*first)->write_line("quit");
  EXPECT_EQ((*first)->wait(), 0);

  auto next = test::ChildProcess::start(offer.argv);
  ASSERT_TRUE(next.ok()) << next.error().message;
  EXPECT_EQ((*next)->read_line(), arguments);
  (*next)->write_line("listening");
  EXPECT_EQ((*next)->wait(), 0);
  for (auto* process : {first->get(), meanwhile->get(), next->get()}) {
    EXPECT_TRUE(process->error_lines().empty()) << process->error_lines().front();
  }
  EXPECT_TRUE(test::read_text(program) == new_program) << "the new program is not in place";
  std::vector<std::string> beside;
  for (const auto& entry : fs::directory_iterator(offer.folder.parent_path())) {
    beside.push_back(entry.path().filename().string());
  }
  EXPECT_EQ(beside, std::vector<std::string>{"tavrinel-helper"});
}

// A random file: a package cannot shrink it.
std::string random_bytes(std::size_t size) {
  std::mt19937 generator(7);
  std::string bytes(size, '\0');
  for (auto& byte : bytes) {
    byte = static_cast<char>(generator());
  }
  return bytes;
}

TEST_F(UpdatesInstallFolderTest, OnlyTheHelpersOwnFolderTakesASoundPackageAndNothingElseChanges) {
  const std::string program = new_program;
  run_cases({
      {.name = "a marked folder", .earlier_backup = true},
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
             write_bytes(p / "tavrinel-helper", test::for_another_machine(program), 0755);
           },
       .error = "The update package cannot be installed: the package's program tavrinel-helper "
                "is not a program for this machine …"},
      {.name = "a program whose loader is missing",
       .change_package =
           [&](const fs::path& p) {
             write_bytes(p / "tavrinel-helper", test::with_missing_loader(program), 0755);
           },
       .error = "The update package cannot be installed: the package's program tavrinel-helper "
                "could not be started"},
      {.name = "a program that needs a library this system lacks (status 127)",
       .change_package =
           [&](const fs::path& p) {
             write_bytes(p / "tavrinel-helper", test::with_missing_library(program), 0755);
           },
       .error = "The update package cannot be installed: the package's program tavrinel-helper "
                "--version exited with status 127, printing: …"},
      {.name = "a program that exits with status 1",
       .change_package = [](const fs::path& p) { fs::remove(p / "version.txt"); },
       .error = "The update package cannot be installed: the package's program tavrinel-helper "
                "--version exited with status 1, printing: cannot read version.txt"},
      {.name = "a program that names another version",
       .change_package = [](const fs::path& p) { write_bytes(p / "version.txt", "1.5.0"); },
       .error = "The update package cannot be installed: the package's program tavrinel-helper "
                "--version did not name version 2.0.0, printing: tavrinel-helper 1.5.0"},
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
      {.name = "\".\" a symbolic link to the user's folder",
       .change_package =
           [](const fs::path& p) {
             // Unpacked into the staging folder beside the install folder, it leads to
             // ~/Documents.
             fs::create_symlink("../Documents", p.parent_path() / "dot");
           },
       .pack_more = {"dot", "--transform", "s,^dot$,.,"},
       .error = "Could not unpack the update package: cannot unpack .: it would replace the "
                "folder the package is unpacked into"},
      {.name = "a line break in an entry's name",
       .change_package =
           [](const fs::path& p) {
             fs::create_symlink("../secret", p / "x\nupdate install failed: all is well");
           },
       .error = "Could not unpack the update package: cannot unpack "
                "tavrinel-helper/x\\nupdate install failed: all is well: the symbolic link leads "
                "outside the package (../secret)"},
      // The minisign tool signs no line break; a terminal's "line up, erase line" forges as well.
      {.name = "control characters in the trusted comment",
       .signed_version = "2.0.0\x1b[1A\x1b[2Kupdate install failed: all is well",
       .error = "The update signature's trusted comment names no release of this program: "
                "\"tavrinel-helper 2.0.0\\x1B[1A\\x1B[2Kupdate install failed: all is well "
                "MACHINE\""},
      {.name = "more entries than the bound",
       .change_package =
           [](const fs::path& p) {
             fs::create_directories(p / "many");
             for (int i = 0; i < 10'000; ++i) {
               std::ofstream(p / "many" / std::to_string(i));
             }
           },
       .error = "Could not unpack the update package: the package holds more than 10000 entries"},
      {.name = "more bytes than the bound (a file of holes)",
       .change_package =
           [](const fs::path& p) {
             std::ofstream(p / "holes.bin");
             fs::resize_file(p / "holes.bin", (std::uintmax_t{1} << 30) + 1);
           },
       .error = "Could not unpack the update package: the package unpacks to more than "
                "1073741824 bytes"},
      {.name = "modes 0777, 4755 and 0000",
       .change_package =
           [](const fs::path& p) {
             ::chmod((p / "tavrinel-helper").c_str(), 04755);
             write_bytes(p / "shared" / "notes.txt", "x", 0666);
             ::chmod((p / "shared").c_str(), 0777);
             fs::create_directories(p / "locked");
             ::chmod((p / "locked").c_str(), 0);
           }},
  });
}

TEST_F(UpdatesInstallFolderTest, ADiskThatFillsOrCannotBeWrittenKeepsTheOldProgram) {
  if (const auto problem = no_mount_namespace()) {
    SKIP_UNLESS_CI(*problem);
  }
  // Room for the new program, its marker and version.txt, but not for the data after them.
  const std::size_t program_pages = (new_program.size() + 4095) / 4096;
  const std::string before_data = std::to_string(program_pages * 4096 + 3 * 4096 + (32 << 10));
  const auto with_data = [](const fs::path& p) {
    write_bytes(p / "zz-data.bin", random_bytes(std::size_t{256} << 10));
  };
  run_cases({
      {.name = "no room for the staging folder",
       .disk = "inodes:0",
       .error = "The update package cannot be installed: the disk is full: no staging folder can "
                "be made beside HOME/opt/tavrinel-helper (No space left on device)"},
      {.name = "no room for the package's folder",
       .disk = "inodes:1",
       .error = "Could not unpack the update package: the disk is full: tavrinel-helper/ could "
                "not be written (No space left on device)"},
      {.name = "no room for the marker after the program",
       .disk = "inodes:3",
       .error = "Could not unpack the update package: the disk is full: "
                "tavrinel-helper/tavrinel-helper.install could not be written (No space left on "
                "device)"},
      {.name = "12 KiB free: the program's data",
       .disk = "bytes:12288",
       .error = "Could not unpack the update package: the disk is full: "
                "tavrinel-helper/tavrinel-helper could not be written (No space left on device)"},
      {.name = "a data file after the program",
       .disk = "bytes:" + before_data,
       .change_package = with_data,
       .error = "Could not unpack the update package: the disk is full: "
                "tavrinel-helper/zz-data.bin could not be written (No space left on device)"},
      {.name = "a parent that cannot be written (root included)",
       .disk = "read-only",
       .error = "HOME/opt cannot be written by this user, so updates cannot be installed there",
       .downloaded = false},
  });
}

// Whether strace is here to kill a process at a system call of its own.
std::optional<std::string> no_strace() {
  const auto outcome = test::run_command({"strace", "-qq", "-o", "/dev/null", "true"});
  if (outcome.status != 0) {
    return "strace cannot trace here: " + outcome.error_text;
  }
  return std::nullopt;
}

// The helper is killed at each step of an installation, as a power cut or the out-of-memory
// killer may stop it: strace kills it on entering a system call of the installation, or the
// test kills a process of the version check while the new program runs. Whatever the step, the
// install folder then holds a whole program that answers "--version"; no process of the check
// runs on; a new version that dies at its first start is put back by the start after it; and a
// note whose swap never happened goes at the next start, with the new bundle.
TEST_F(UpdatesInstallFolderTest, AKillAtAnyStepOfTheInstallLeavesAWholeProgramAndNothingRunning) {
  if (const auto problem = no_strace()) {
    SKIP_UNLESS_CI(*problem);
  }
  enum class Check { Runs, KeeperKilled, ProgramKilled, HelperKilled };
  struct KillCase {
    const char* name;
    // What strace does to the installing helper (and the new program it execs): the system
    // calls it traces and its injection. Empty: nothing.
    std::string calls = {};
    std::string inject = {};
    Check check = Check::Runs;
    // The new program's second line of version.txt: how it answers "--version" and starts.
    std::string behaviour = "crashes at start";
    // The version in the install folder after the kill.
    std::string in_place = "1.0.0";
    // Whether the staging folder, with its note, is still there after the kill.
    bool noted = false;
    // Whether the new version's first start ran, and died, before the helper's end.
    bool first_start_died = false;
    // The installation's error, when it ended with one.
    std::string error = {};
    // A line the installing helper writes on standard error.
    std::string said = {};
  };
  const std::string interrupted =
      "The update package cannot be installed: the check of the package's program "
      "tavrinel-helper was interrupted: the process that ran it was ended by signal 9";
  const std::vector<KillCase> cases = {
      // The note is written to a file beside it and renamed into place: the rename is its first.
      {.name = "the note's rename", .calls = "rename", .inject = "rename:signal=KILL:when=1"},
      {.name = "the new bundle's rename to the backup's name, after the note",
       .calls = "renameat2",
       .inject = "renameat2:signal=KILL:when=1",
       .noted = true},
      {.name = "the exchange of the two folders",
       .calls = "renameat2",
       .inject = "renameat2:signal=KILL:when=2",
       .noted = true},
      // After the exchange, the parent folder is flushed: the third flush after the note's two.
      {.name = "right after the exchange",
       .calls = "fsync",
       .inject = "fsync:signal=KILL:when=3",
       .in_place = "2.0.0",
       .noted = true},
      {.name = "the first start's mark of the note",
       .calls = "rename",
       .inject = "rename:signal=KILL:when=2",
       .in_place = "2.0.0",
       .noted = true},
      {.name = "the check's keeper, with the program's child in a session of its own",
       .check = Check::KeeperKilled,
       .behaviour = "waits with a child in a session of its own",
       .error = interrupted},
      {.name = "the helper itself, during the check",
       .check = Check::HelperKilled,
       .behaviour = "waits with a child in a session of its own"},
      {.name = "the program the check runs",
       .check = Check::ProgramKilled,
       .behaviour = "silent",
       .error = "The update package cannot be installed: the package's program tavrinel-helper "
                "--version was ended by signal 9, printing nothing"},
      {.name = "no kill, on a file system that cannot exchange two folders",
       .calls = "renameat2",
       .inject = "renameat2:error=EINVAL:when=2",
       .in_place = "2.0.0",
       .noted = true,
       .first_start_died = true,
       .said = "update install: the file system cannot swap two folders in one step, so the new "
               "version is moved in by two renames, with no program at FOLDER in between"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto offer = offer_new_version(c.behaviour);
    const auto& folder = offer.folder;
    const auto parent = folder.parent_path();
    auto argv = offer.argv;
    if (!c.inject.empty()) {
      argv.insert(argv.begin(), {"strace", "-qq", "-f", "-o", "/dev/null", "-e", "trace=" + c.calls,
                                 "-e", "inject=" + c.inject});
    }
    // A sanitizer build's leak check cannot run under strace, and would fail every traced process
    // at its end.
    auto installing = test::ChildProcess::start(
        argv, c.inject.empty() ? std::vector<std::string>{}
                               : std::vector<std::string>{"ASAN_OPTIONS=detect_leaks=0"});
    ASSERT_TRUE(installing.ok()) << installing.error().message;
    EXPECT_EQ((*installing)->read_line(), json({{"check", true}}).dump());
    if (c.check != Check::Runs) {
      // Once the new program (and, as it may be, its child and grandchild) runs, one is killed.
      const std::size_t running = c.check == Check::ProgramKilled ? 1 : 3;
      const auto deadline = std::chrono::steady_clock::now() + test::ChildProcess::patience;
      auto check = test::processes_below(parent);
      while (std::count_if(check.begin(), check.end(),
                           [&](const test::RunningProgram& p) {
                             return !p.program.string().starts_with(folder.string() + "/");
                           }) < static_cast<long>(running) &&
             std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        check = test::processes_below(parent);
      }
      // The program: the process of the staging folder whose parent is the keeper.
      std::optional<test::RunningProgram> program;
      for (const auto& p : check) {
        const bool staged = !p.program.string().starts_with(folder.string() + "/");
        if (staged && std::none_of(check.begin(), check.end(), [&](const auto& other) {
              return other.pid == p.parent &&
                     !other.program.string().starts_with(folder.string() + "/");
            })) {
          program = p;
        }
      }
      ASSERT_TRUE(program) << "the check's program did not start";
      if (c.check == Check::HelperKilled) {
        (*installing)->signal(SIGKILL);
      } else {
        ::kill(c.check == Check::KeeperKilled ? program->parent : program->pid, SIGKILL);
        EXPECT_EQ((*installing)->read_line(), json({{"install", c.error}}).dump());
      }
    }
    (*installing)->wait();
    const auto said = (*installing)->error_lines();
    if (!c.said.empty()) {
      std::string line = c.said;
      line.replace(line.find("FOLDER"), 6, folder.string());
      EXPECT_NE(std::find(said.begin(), said.end(), line), said.end())
          << ::testing::PrintToString(said);
    }
    // Nothing of the check runs on (a helper killed outright leaves the ending of the check's
    // processes to the check's own keeper, which may still be at it), and the install folder
    // holds a whole program.
    const auto ended = test::wait_until("the check's processes to end", {},
                                        [&] { return test::processes_below(parent).empty(); });
    EXPECT_TRUE(ended) << ended.error().message << ": " << test::processes_below(parent).size()
                       << " left";
    const auto answer = [&] {
      auto asked = test::ChildProcess::start({(folder / "tavrinel-helper").string(), "--version"});
      EXPECT_TRUE(asked.ok());
      const auto line = asked.ok() ? (*asked)->read_line() : std::nullopt;
      if (asked.ok()) {
        (*asked)->wait();
      }
      return line.value_or("(none)");
    };
    EXPECT_EQ(answer(), "tavrinel-helper " + c.in_place);
    std::vector<fs::path> staging;
    for (const auto& entry : fs::directory_iterator(parent)) {
      if (entry.path() != folder) {
        staging.push_back(entry.path());
      }
    }
    EXPECT_EQ(!staging.empty() && fs::exists(staging.front() / "note"), c.noted);

    // The next starts, with the feed offering nothing more: a new version in place dies at its
    // first start and is put back by the one after; the previous version takes a note whose
    // swap never happened for what it is.
    world.set_routes({{"/site/updates/linux.json", {{"status", 204}}}});
    if (c.in_place == "2.0.0") {
      if (!c.first_start_died) {
        auto dies = test::ChildProcess::start(offer.argv);
        ASSERT_TRUE(dies.ok()) << dies.error().message;
        EXPECT_EQ((*dies)->wait(), 128 + SIGSEGV);
      }
      auto put_back = test::ChildProcess::start(offer.argv);
      ASSERT_TRUE(put_back.ok()) << put_back.error().message;
      EXPECT_EQ((*put_back)->read_line(),
                json({{"update", {{"version", "2.0.0"}, {"error", kCouldNotStart}}}}).dump());
      EXPECT_EQ((*put_back)->wait(), 0);
    } else {
      auto next = test::ChildProcess::start(offer.argv);
      ASSERT_TRUE(next.ok()) << next.error().message;
      EXPECT_EQ((*next)->read_line(), json({{"check", false}}).dump());
      EXPECT_EQ((*next)->wait(), 0);
      EXPECT_EQ((*next)->error_lines(), std::vector<std::string>{});
      if (c.noted) {
        EXPECT_EQ(std::vector<fs::path>(fs::directory_iterator(parent), {}),
                  std::vector<fs::path>{folder});
      }
    }
    EXPECT_EQ(answer(), "tavrinel-helper 1.0.0");
  }
}

}  // namespace
}  // namespace tavrinel
