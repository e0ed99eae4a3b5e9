// The layers under the update installation, for real: libarchive unpacking with its secure
// flags, the folder swap with a backup, and the restart by exec.

#include <archive.h>
#include <archive_entry.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <thread>

#include "platform/archive/libarchive_unpacker.h"
#include "platform/bundle_installer/folder_installer.h"
#include "platform/restarter/exec_restarter.h"
#include "testing/test_dirs.h"
#include "tests/e2e/child_process.h"
#include "tests/e2e/temp_home.h"
#include "tests/updates/elf_programs.h"
#include "tests/updates/processes_below.h"

namespace tavrinel::platform {
namespace {

namespace fs = std::filesystem;

struct Entry {
  std::string path;
  std::string content = {};
  mode_t type = AE_IFREG;
  std::string link = {};  // symbolic or hard link target
  int mode = -1;          // -1: 0755 for a folder, 0644 otherwise
};

std::vector<std::uint8_t> tar_gz(const std::vector<Entry>& entries) {
  // Room for every header, and for contents that gzip cannot shrink (a sanitizer build's program
  // is tens of megabytes).
  std::size_t room = 4 << 20;
  for (const auto& e : entries) {
    room += e.content.size() + e.content.size() / 100 + 1024;
  }
  std::vector<std::uint8_t> out(room);
  std::size_t used = 0;
  archive* writer = archive_write_new();
  archive_write_add_filter_gzip(writer);
  archive_write_set_format_pax_restricted(writer);
  archive_write_open_memory(writer, out.data(), out.size(), &used);
  for (const auto& e : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.path.c_str());
    if (e.type == AE_IFLNK) {
      archive_entry_set_filetype(entry, AE_IFLNK);
      archive_entry_set_symlink(entry, e.link.c_str());
    } else if (!e.link.empty()) {
      archive_entry_set_filetype(entry, AE_IFREG);
      archive_entry_set_hardlink(entry, e.link.c_str());
    } else {
      archive_entry_set_filetype(entry, e.type);
      archive_entry_set_size(entry, static_cast<la_int64_t>(e.content.size()));
    }
    archive_entry_set_perm(entry, e.mode >= 0          ? static_cast<mode_t>(e.mode)
                                  : e.type == AE_IFDIR ? 0755
                                                       : 0644);
    archive_write_header(writer, entry);
    if (!e.content.empty()) {
      archive_write_data(writer, e.content.data(), e.content.size());
    }
    archive_entry_free(entry);
  }
  archive_write_close(writer);
  archive_write_free(writer);
  out.resize(used);
  return out;
}

// The helper's own limits are far too large to reach in a test.
constexpr UnpackLimits kLimits{.max_bytes = 1 << 20, .max_entries = 100};

std::string read_text(const fs::path& path) {
  std::ifstream file(path);
  return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

TEST(ArchiveUnpacking, AGoodArchiveKeepsItsFilesAndModes) {
  test::TempHome temp;
  const auto archive = tar_gz({{"app", "", AE_IFDIR},
                               {"app/run", "#!/bin/sh\n", AE_IFREG, "", 0755},
                               {"app/lib/data.txt", "data"},
                               {"app/current", "", AE_IFLNK, "lib/data.txt"}});
  ASSERT_TRUE(LibarchiveUnpacker(kLimits).unpack(archive, temp.path()).ok());
  EXPECT_EQ(read_text(temp.path() / "app/lib/data.txt"), "data");
  EXPECT_EQ(read_text(temp.path() / "app/current"), "data");
  EXPECT_EQ(fs::status(temp.path() / "app/run").permissions() & fs::perms::owner_exec,
            fs::perms::owner_exec);
}

TEST(ArchiveUnpacking, EntriesThatWouldLandOutsideTheFolderAreRefused) {
  struct Case {
    const char* name;
    std::vector<Entry> entries;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"dot-dot", {{"../outside/escaped.txt", "x"}}, "the path contains \"..\""},
      {"dot-dot inside", {{"app/../../outside/escaped.txt", "x"}}, "the path contains \"..\""},
      {"absolute", {{"OUTSIDE/escaped.txt", "x"}}, "the path is absolute"},
      {"through a symbolic link",
       {{"app", "", AE_IFDIR},
        {"app/door", "", AE_IFLNK, "OUTSIDE"},
        {"app/door/escaped.txt", "x"}},
       "Cannot extract through symlink"},
      {"hard link out",
       {{"app/linked.txt", "", AE_IFREG, "../outside/victim.txt"}},
       "the link target contains \"..\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempHome temp;
    const auto target = temp.path() / "target";
    const auto outside = temp.path() / "outside";
    fs::create_directories(target);
    fs::create_directories(outside);
    std::ofstream(outside / "victim.txt") << "victim";
    auto entries = c.entries;
    for (auto& e : entries) {
      for (auto* text : {&e.path, &e.link}) {
        if (const auto at = text->find("OUTSIDE"); at != std::string::npos) {
          text->replace(at, 7, outside.string());
        }
      }
    }

    const auto outcome = LibarchiveUnpacker(kLimits).unpack(tar_gz(entries), target);

    ASSERT_FALSE(outcome.ok());
    EXPECT_NE(outcome.error().message.find(c.reason), std::string::npos) << outcome.error().message;
    EXPECT_FALSE(fs::exists(outside / "escaped.txt"));
    EXPECT_EQ(read_text(outside / "victim.txt"), "victim");
  }
}

mode_t mode_of(const fs::path& path) {
  struct stat info {};
  ::lstat(path.c_str(), &info);
  return info.st_mode & 07777;
}

TEST(ArchiveUnpacking, ModesLoseOtherWritersAndSpecialBitsAndFoldersLetTheirOwnerIn) {
  test::TempHome temp;
  const auto target = temp.path() / "target";
  fs::create_directories(target);
  ::chmod(target.c_str(), 0700);
  const auto archive = tar_gz({{".", "", AE_IFDIR, "", 0777},
                               {"app", "", AE_IFDIR, "", 0777},
                               {"app/shared.txt", "x", AE_IFREG, "", 0666},
                               {"app/setuid", "x", AE_IFREG, "", 04755},
                               {"app/setgid", "x", AE_IFREG, "", 02775},
                               {"app/sticky", "", AE_IFDIR, "", 01777},
                               {"app/locked", "", AE_IFDIR, "", 0},
                               {"app/locked/inside.txt", "x", AE_IFREG, "", 0}});
  ASSERT_TRUE(LibarchiveUnpacker(kLimits).unpack(archive, target).ok());
  const std::vector<std::pair<fs::path, mode_t>> expected = {
      {target, 0755},
      {target / "app", 0755},
      {target / "app/shared.txt", 0644},
      {target / "app/setuid", 0755},
      {target / "app/setgid", 0755},
      {target / "app/sticky", 0755},
      {target / "app/locked", 0700},
      {target / "app/locked/inside.txt", 0},
  };
  for (const auto& [path, mode] : expected) {
    EXPECT_EQ(mode_of(path), mode) << path;
  }
}

TEST(ArchiveUnpacking, SymbolicLinksThatLeadOutsideTheFolderAndOtherKindsAreRefused) {
  struct Case {
    const char* name;
    std::vector<Entry> entries;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"out of its folder",
       {{"app", "", AE_IFDIR}, {"app/secret", "", AE_IFLNK, "../secret"}},
       "cannot unpack app/secret: the symbolic link leads outside the package (../secret)"},
      {"out of the archive's folder",
       {{"app", "", AE_IFDIR}, {"app/secret", "", AE_IFLNK, "../../secret"}},
       "cannot unpack app/secret: the symbolic link leads outside the package (../../secret)"},
      {"absolute",
       {{"app", "", AE_IFDIR}, {"app/passwd", "", AE_IFLNK, "/etc/passwd"}},
       "leads outside the package"},
      {"through another link",
       {{"app", "", AE_IFDIR},
        {"app/here", "", AE_IFLNK, "."},
        {"app/there", "", AE_IFLNK, "here/../secret"}},
       "cannot unpack app/there: the symbolic link leads outside the package"},
      {"a loop",
       {{"app", "", AE_IFDIR}, {"app/a", "", AE_IFLNK, "b"}, {"app/b", "", AE_IFLNK, "a"}},
       "leads outside the package"},
      {"a named pipe",
       {{"app", "", AE_IFDIR}, {"app/pipe", "", AE_IFIFO}},
       "a package holds only files, folders and symbolic links"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempHome temp;
    const auto target = temp.path() / "target";
    fs::create_directories(target);

    const auto outcome = LibarchiveUnpacker(kLimits).unpack(tar_gz(c.entries), target);

    EXPECT_THAT(outcome.ok() ? "unpacked" : outcome.error().message,
                ::testing::HasSubstr(c.reason));
  }
}

TEST(ArchiveUnpacking, NothingReplacesTheFolderOrATopFolderOrGoesBeyondTheLimits) {
  struct Case {
    const char* name;
    std::vector<Entry> entries;
    std::string error;
    bool nothing_written = true;
  };
  const std::string megabyte(std::size_t{1} << 20, 'x');
  std::vector<Entry> many = {{"app", "", AE_IFDIR}};
  for (int i = 0; i < 100; ++i) {
    many.push_back({"app/" + std::to_string(i), "x"});
  }
  const std::vector<Case> cases = {
      {"\".\" a symbolic link to another folder",
       {{"app", "", AE_IFDIR}, {"app/run", "x"}, {".", "", AE_IFLNK, "OUTSIDE"}},
       "cannot unpack .: it would replace the folder the package is unpacked into"},
      {"\"./\" a symbolic link",
       {{"./", "", AE_IFLNK, "OUTSIDE"}},
       "cannot unpack ./: it would replace the folder the package is unpacked into"},
      {"\".\" a file",
       {{".", "x"}},
       "cannot unpack .: it would replace the folder the package is "
       "unpacked into"},
      {"the top folder a symbolic link",
       {{"app", "", AE_IFLNK, "OUTSIDE"}},
       "cannot unpack app: only a folder may stand at the top of a package"},
      {"the top folder replaced by a link after its files",
       {{"app", "", AE_IFDIR}, {"app/run", "x"}, {"./app/", "", AE_IFLNK, "."}},
       "cannot unpack ./app/: only a folder may stand at the top of a package"},
      {"a file at the top",
       {{"README", "x"}},
       "cannot unpack README: only a folder may stand at the top of a package"},
      {"more entries than the limit", many, "the package holds more than 100 entries"},
      {"more bytes than the limit",
       {{"app", "", AE_IFDIR}, {"app/a", megabyte}, {"app/b", "x"}},
       "the package unpacks to more than 1048576 bytes"},
      {"a line break in a name",
       {{"app", "", AE_IFDIR}, {"app/x\nupdate install failed: all is well", "", AE_IFIFO}},
       "cannot unpack app/x\\nupdate install failed: all is well: a package holds only files, "
       "folders and symbolic links"},
      {"control characters in a link's name and target",
       {{"app", "", AE_IFDIR}, {"app/x\r\x1b[2K", "", AE_IFLNK, "../\xC2\x85\u202Esecret"}},
       "cannot unpack app/x\\r\\x1B[2K: the symbolic link leads outside the package "
       "(../\\u0085\\u202Esecret)",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempHome temp;
    const auto target = temp.path() / "target";
    const auto outside = temp.path() / "outside";
    fs::create_directories(target);
    fs::create_directories(outside / "app");
    std::ofstream(outside / "app" / "run") << "the user's own";
    auto entries = c.entries;
    for (auto& e : entries) {
      if (const auto at = e.link.find("OUTSIDE"); at != std::string::npos) {
        e.link.replace(at, 7, outside.string());
      }
    }

    const auto outcome = LibarchiveUnpacker(kLimits).unpack(tar_gz(entries), target);

    ASSERT_FALSE(outcome.ok());
    EXPECT_EQ(outcome.error().message, c.error);
    struct stat info {};
    ASSERT_EQ(::lstat(target.c_str(), &info), 0);
    EXPECT_TRUE(S_ISDIR(info.st_mode));
    if (c.nothing_written) {
      EXPECT_TRUE(fs::is_empty(target));
    }
    EXPECT_EQ(read_text(outside / "app" / "run"), "the user's own");
  }
}

TEST(ArchiveUnpacking, SomethingThatIsNoArchiveFails) {
  test::TempHome temp;
  const std::vector<std::uint8_t> bytes = {'h', 'e', 'l', 'l', 'o'};
  EXPECT_FALSE(LibarchiveUnpacker(kLimits).unpack(bytes, temp.path()).ok());
}

constexpr const char* kMarkerName = "tavrinel-helper.install";
constexpr const char* kMarkerText = "tavrinel-helper linux-x86_64";

// A bundle as a release package holds it: the marker and the program at bin/tavrinel-helper.
void write_bundle(const fs::path& folder, const std::string& program, mode_t mode = 0755,
                  const std::string& marker = std::string(kMarkerText) + "\n") {
  fs::create_directories(folder / "bin");
  if (!marker.empty()) {
    std::ofstream(folder / kMarkerName) << marker;
  }
  std::ofstream(folder / "bin" / "tavrinel-helper", std::ios::binary) << program;
  ::chmod((folder / "bin" / "tavrinel-helper").c_str(), mode);
}

// A sound program answers at once, but a loaded machine can take its time starting it.
InstallLayout layout_of(const fs::path& folder) {
  return InstallLayout{folder, "bin/tavrinel-helper", kMarkerName, kMarkerText,
                       std::chrono::seconds(60)};
}

class FolderInstallerTest : public ::testing::Test {
 protected:
  void SetUp() override { write_bundle(install, "old"); }

  // A staging folder with a new bundle that holds `program`.
  fs::path stage(const std::string& program) {
    auto staging = installer.make_staging();
    EXPECT_TRUE(staging.ok()) << staging.error().message;
    write_bundle(*staging / "tavrinel-helper", program);
    return *staging;
  }

  std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
      names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  // The note a start reads, or "error: " and why it could not be read.
  static std::optional<std::string> note_read_by(FolderInstaller& start) {
    auto note = start.read_note();
    if (!note) {
      return "error: " + note.error().message;
    }
    return *note;
  }

  // The installing program restarts: the exec lets go of everything it held.
  void restart() { running.reset(); }

  test::TempHome temp;
  fs::path install = temp.path() / "tavrinel";
  std::optional<FolderInstaller> running{std::in_place, layout_of(install)};
  FolderInstaller& installer = *running;
  std::string new_program = test::program_for_this_machine();
};

TEST_F(FolderInstallerTest, TheNewFolderTakesTheOldOnesPlaceAndTheNextStartRemovesTheOld) {
  const auto staging = stage(new_program);
  EXPECT_EQ(staging.parent_path(), temp.path());

  const auto failure = installer.replace(staging);

  ASSERT_FALSE(failure) << failure->reason;
  EXPECT_EQ(read_text(install / "bin" / "tavrinel-helper"), new_program);
  // The old bundle stays until the new program has started.
  EXPECT_EQ(read_text(staging / "previous" / "bin" / "tavrinel-helper"), "old");
  restart();
  FolderInstaller(layout_of(install)).remove_leftovers();
  EXPECT_EQ(names_in(temp.path()), std::vector<std::string>{"tavrinel"});
}

TEST_F(FolderInstallerTest, ARollBackPutsTheOldFolderBackAndRemovesTheNewOne) {
  const auto staging = stage(new_program);
  ASSERT_FALSE(installer.replace(staging));

  const auto failure = installer.roll_back();

  ASSERT_FALSE(failure) << failure->reason;
  EXPECT_EQ(read_text(install / "bin" / "tavrinel-helper"), "old");
  EXPECT_EQ(names_in(temp.path()), std::vector<std::string>{"tavrinel"});
  EXPECT_TRUE(installer.roll_back().has_value());
}

TEST_F(FolderInstallerTest, ANewBundleWhoseProgramCannotRunHereIsRefusedBeforeTheSwap) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;  // writes the bundle into this folder
    std::string reason;
  };
  const std::string program = new_program;
  const std::vector<Case> cases = {
      {"not executable", [&](const fs::path& b) { write_bundle(b, program, 0644); },
       "the package's program bin/tavrinel-helper is not executable"},
      {"a script", [&](const fs::path& b) { write_bundle(b, "#!/bin/sh\necho new\n"); },
       "the package's program bin/tavrinel-helper is not a program for this machine"},
      {"another machine's program",
       [&](const fs::path& b) { write_bundle(b, test::for_another_machine(program)); },
       "the package's program bin/tavrinel-helper is not a program for this machine"},
      {"no program",
       [&](const fs::path& b) {
         write_bundle(b, program);
         fs::remove(b / "bin" / "tavrinel-helper");
       },
       "the package holds no program at bin/tavrinel-helper"},
      {"the program is a symbolic link",
       [&](const fs::path& b) {
         write_bundle(b, program);
         fs::remove(b / "bin" / "tavrinel-helper");
         fs::create_symlink(test::kEchoProgram, b / "bin" / "tavrinel-helper");
       },
       "the package holds no program at bin/tavrinel-helper"},
      {"no marker", [&](const fs::path& b) { write_bundle(b, program, 0755, ""); },
       "the package's folder has no tavrinel-helper.install for this program and platform"},
      {"the other platform's marker",
       [&](const fs::path& b) {
         write_bundle(b, program, 0755, "tavrinel-helper linux-aarch64\n");
       },
       "the package's folder has no tavrinel-helper.install for this program and platform"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto staging = installer.make_staging();
    ASSERT_TRUE(staging.ok());
    c.make(*staging / "tavrinel-helper");

    const auto checked = installer.check_new_bundle(*staging, "2.0.0");
    const auto failure = installer.replace(*staging);

    EXPECT_THAT(checked.ok() ? "accepted" : checked.error().message,
                ::testing::HasSubstr(c.reason));
    EXPECT_THAT(failure ? failure->reason : "swapped", ::testing::HasSubstr(c.reason));
    EXPECT_FALSE(failure && failure->old_bundle_left_at);
    EXPECT_EQ(read_text(install / "bin" / "tavrinel-helper"), "old");
    EXPECT_EQ(names_in(temp.path()), std::vector<std::string>{"tavrinel"});
  }
}

// The new program is asked its version with a limit: one that never answers, or that answers,
// closes its output and runs on, is ended at the limit and refused, and nothing is swapped.
TEST_F(FolderInstallerTest, ANewProgramThatDoesNotEndInTimeIsRefused) {
  const std::string probe = read_text(test::binary_dir() / "new-version-probe");
  InstallLayout layout = layout_of(install);
  layout.version_limit = std::chrono::seconds(2);
  FolderInstaller quick(layout);
  for (const char* behaviour : {"silent", "closes its output"}) {
    SCOPED_TRACE(behaviour);
    auto staging = quick.make_staging();
    ASSERT_TRUE(staging.ok());
    write_bundle(*staging / "tavrinel-helper", probe);
    std::ofstream(*staging / "tavrinel-helper" / "bin" / "version.txt")
        << "2.0.0\n" + std::string(behaviour) + "\n";

    const auto checked = quick.check_new_bundle(*staging, "2.0.0");

    // What it printed before the limit depends on how soon it got to run.
    EXPECT_THAT(
        checked.ok() ? "accepted" : checked.error().message,
        ::testing::StartsWith(
            "the package's program bin/tavrinel-helper --version gave no answer within 2 s, "
            "printing"));
    quick.discard(*staging);
    EXPECT_EQ(read_text(install / "bin" / "tavrinel-helper"), "old");
    EXPECT_EQ(names_in(temp.path()), std::vector<std::string>{"tavrinel"});
  }
}

// The new program answers as it should and ends, but a process it started keeps its output open
// and runs on, in the program's group or in a session of its own: at the limit every process of
// the check goes, wherever it went, and the refusal says what happened.
TEST_F(FolderInstallerTest, ANewProgramWhoseChildHoldsItsOutputIsRefusedAndTheChildIsEnded) {
  InstallLayout layout = layout_of(install);
  // Time enough for the program itself to answer and end on a loaded machine, its sanitizer
  // build's leak check at its end included.
  layout.version_limit = std::chrono::seconds(20);
  FolderInstaller quick(layout);
  for (const char* behaviour : {"leaves a child holding its output",
                                "leaves a child in a session of its own holding its output"}) {
    SCOPED_TRACE(behaviour);
    auto staging = quick.make_staging();
    ASSERT_TRUE(staging.ok());
    const auto bin = *staging / "tavrinel-helper" / "bin";
    write_bundle(*staging / "tavrinel-helper", read_text(test::binary_dir() / "new-version-probe"));
    std::ofstream(bin / "version.txt") << "2.0.0\n" << behaviour << "\n";

    const auto checked = quick.check_new_bundle(*staging, "2.0.0");

    EXPECT_EQ(checked.ok() ? "accepted" : checked.error().message,
              "the package's program bin/tavrinel-helper --version answered, but its output "
              "stayed open: a process it started still held it after 20 s, printing: "
              "tavrinel-helper 2.0.0");
    EXPECT_EQ(test::processes_below(*staging).size(), 0U);
    quick.discard(*staging);
    EXPECT_EQ(read_text(install / "bin" / "tavrinel-helper"), "old");
  }
}

// The clean-up runs when the listener starts, which can be while an installation of this process
// runs: at every point of one it takes what an earlier run left, and nothing of the installation,
// which goes on to its end and can still be rolled back.
TEST_F(FolderInstallerTest, TheCleanUpTakesOnlyWhatEarlierRunsLeftAtEveryPointOfAnInstall) {
  enum class Point { Staged, Unpacked, Checked, Swapped };
  const std::string probe = read_text(test::binary_dir() / "new-version-probe");
  const auto package = tar_gz({{"tavrinel-helper", "", AE_IFDIR},
                               {"tavrinel-helper/" + std::string(kMarkerName), kMarkerText},
                               {"tavrinel-helper/bin", "", AE_IFDIR},
                               {"tavrinel-helper/bin/tavrinel-helper", probe, AE_IFREG, "", 0755},
                               {"tavrinel-helper/bin/version.txt", "2.0.0\n"}});
  const UnpackLimits limits{.max_bytes = 64 << 20, .max_entries = 100};
  for (const auto point : {Point::Staged, Point::Unpacked, Point::Checked, Point::Swapped}) {
    SCOPED_TRACE(static_cast<int>(point));
    const auto earlier = temp.path() / ".tavrinel.update-A1b2C3";
    write_bundle(earlier / "previous", "older");
    const auto clean_up_at = [&](Point here) {
      if (here == point) {
        installer.remove_leftovers();
        EXPECT_FALSE(fs::exists(earlier));
      }
    };

    auto staging = installer.make_staging();
    ASSERT_TRUE(staging.ok()) << staging.error().message;
    clean_up_at(Point::Staged);
    const auto unpacked = LibarchiveUnpacker(limits).unpack(package, *staging);
    ASSERT_TRUE(unpacked.ok()) << unpacked.error().message;
    clean_up_at(Point::Unpacked);
    const auto checked = installer.check_new_bundle(*staging, "2.0.0");
    ASSERT_TRUE(checked.ok()) << checked.error().message;
    clean_up_at(Point::Checked);
    const auto swapped = installer.replace(*staging);
    ASSERT_FALSE(swapped) << swapped->reason;
    EXPECT_EQ(read_text(install / "bin" / "tavrinel-helper"), probe);
    clean_up_at(Point::Swapped);
    // The restart failed: the backup is still there to go back to.
    const auto rolled_back = installer.roll_back();

    ASSERT_FALSE(rolled_back) << rolled_back->reason;
    EXPECT_EQ(read_text(install / "bin" / "tavrinel-helper"), "old");
    EXPECT_EQ(names_in(temp.path()), std::vector<std::string>{"tavrinel"});
  }
}

// Two programs install into one folder at once (two helpers started): at every point of the
// one's installation, up to the restart and the new program's reading of the note, the other's
// clean-up runs, as does the first's while the other has an installation of its own under way.
// Neither takes what the other holds, every installation goes on to its end on its own, and
// every roll back puts the old bundle back.
TEST_F(FolderInstallerTest, TwoInstallersOnOneFolderNeverTakeWhatTheOtherHolds) {
  enum class Point { Staged, Filled, Checked, Noted, Swapped, Restarted };
  const std::string probe = read_text(test::binary_dir() / "new-version-probe");
  const auto fill = [&probe](const fs::path& staging) {
    write_bundle(staging / "tavrinel-helper", probe);
    std::ofstream(staging / "tavrinel-helper" / "bin" / "version.txt") << "2.0.0\n";
  };
  for (const auto point : {Point::Staged, Point::Filled, Point::Checked, Point::Noted,
                           Point::Swapped, Point::Restarted}) {
    SCOPED_TRACE(static_cast<int>(point));
    auto first = std::make_unique<FolderInstaller>(layout_of(install));
    FolderInstaller other(layout_of(install));
    std::optional<fs::path> others_staging;
    const auto meanwhile = [&](Point here) {
      if (here != point) {
        return;
      }
      other.remove_leftovers();
      auto made = other.make_staging();
      ASSERT_TRUE(made.ok()) << made.error().message;
      others_staging = *made;
      fill(*others_staging);
      if (first) {
        first->remove_leftovers();
      }
      FolderInstaller(layout_of(install)).remove_leftovers();
    };

    auto staging = first->make_staging();
    ASSERT_TRUE(staging.ok()) << staging.error().message;
    meanwhile(Point::Staged);
    fill(*staging);
    meanwhile(Point::Filled);
    const auto checked = first->check_new_bundle(*staging, "2.0.0");
    ASSERT_TRUE(checked.ok()) << checked.error().message;
    meanwhile(Point::Checked);
    ASSERT_TRUE(first->write_note(*staging, "not started").ok());
    meanwhile(Point::Noted);
    const auto swapped = first->replace(*staging);
    ASSERT_FALSE(swapped) << swapped->reason;
    meanwhile(Point::Swapped);
    first.reset();
    meanwhile(Point::Restarted);
    // The restarted program could not start: its start puts the old bundle back.
    FolderInstaller next_start(layout_of(install));
    ASSERT_EQ(note_read_by(next_start), "not started");
    const auto rolled_back = next_start.roll_back();
    ASSERT_FALSE(rolled_back) << rolled_back->reason;
    EXPECT_EQ(read_text(install / "bin" / "tavrinel-helper"), "old");

    // The other installation goes on as well, to its own roll back.
    ASSERT_TRUE(others_staging);
    const auto others_check = other.check_new_bundle(*others_staging, "2.0.0");
    ASSERT_TRUE(others_check.ok()) << others_check.error().message;
    const auto others_swap = other.replace(*others_staging);
    ASSERT_FALSE(others_swap) << others_swap->reason;
    const auto others_roll_back = other.roll_back();
    ASSERT_FALSE(others_roll_back) << others_roll_back->reason;
    EXPECT_EQ(read_text(install / "bin" / "tavrinel-helper"), "old");
    next_start.remove_leftovers();
    EXPECT_EQ(names_in(temp.path()), std::vector<std::string>{"tavrinel"});
  }
}

// The note of a swap is found by the next start (another process), which holds it while it runs
// and can put the previous bundle back; the new bundle and the note then stay for the program
// put back to read, until its clean-up.
TEST_F(FolderInstallerTest, TheNextStartFindsTheNoteOfTheSwapAndCanPutThePreviousBundleBack) {
  const auto staging = stage(new_program);
  ASSERT_TRUE(installer.write_note(staging, "not started").ok());
  ASSERT_FALSE(installer.replace(staging));
  // A note for a staging folder another installer made is refused.
  EXPECT_FALSE(FolderInstaller(layout_of(install)).write_note(staging, "stray").ok());
  // Until the restart, the installing program holds the note.
  EXPECT_EQ(note_read_by(*std::make_unique<FolderInstaller>(layout_of(install))), std::nullopt);
  restart();
  {
    FolderInstaller next_start(layout_of(install));
    EXPECT_EQ(note_read_by(next_start), "not started");
    // Another start while this one runs does not get the note, so it cannot take it for dead.
    EXPECT_EQ(note_read_by(*std::make_unique<FolderInstaller>(layout_of(install))), std::nullopt);
    ASSERT_TRUE(next_start.rewrite_note("starting").ok());

    const auto failure = next_start.roll_back();

    ASSERT_FALSE(failure) << failure->reason;
    EXPECT_EQ(read_text(install / "bin" / "tavrinel-helper"), "old");
    ASSERT_TRUE(next_start.rewrite_note("put back").ok());
    EXPECT_EQ(names_in(staging), (std::vector<std::string>{"not-started", "note"}));
  }
  FolderInstaller put_back(layout_of(install));
  EXPECT_EQ(note_read_by(put_back), "put back");
  put_back.remove_leftovers();
  EXPECT_EQ(names_in(temp.path()), std::vector<std::string>{"tavrinel"});
  EXPECT_EQ(note_read_by(*std::make_unique<FolderInstaller>(layout_of(install))), std::nullopt);
}

// A start that finds a note but no previous bundle to go back to changes nothing; a new swap's
// note replaces the one found, so the next start reads only the newest.
TEST_F(FolderInstallerTest, ANoteWithoutItsBackupChangesNothingAndANewSwapsNoteReplacesIt) {
  const auto first = stage(new_program);
  ASSERT_TRUE(installer.write_note(first, "first").ok());
  ASSERT_FALSE(installer.replace(first));
  fs::remove_all(first / "previous");
  restart();

  auto next_start = std::make_unique<FolderInstaller>(layout_of(install));
  ASSERT_EQ(note_read_by(*next_start), "first");
  const auto failure = next_start->roll_back();
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->reason,
            "the previous bundle is no longer at " + (first / "previous").string());
  EXPECT_FALSE(failure->old_bundle_left_at);
  EXPECT_EQ(read_text(install / "bin" / "tavrinel-helper"), new_program);

  auto second = next_start->make_staging();
  ASSERT_TRUE(second.ok());
  write_bundle(*second / "tavrinel-helper", new_program);
  ASSERT_TRUE(next_start->write_note(*second, "second").ok());
  ASSERT_FALSE(next_start->replace(*second));
  EXPECT_FALSE(fs::exists(first / "note"));
  next_start.reset();
  EXPECT_EQ(note_read_by(*std::make_unique<FolderInstaller>(layout_of(install))), "second");
}

// A note is written and read whole or not at all: one longer than a note may be is refused
// before the restart, and one found that long (or not a file) is an error, never a part of it.
TEST_F(FolderInstallerTest, ANoteIsWrittenAndReadWholeOrNotAtAll) {
  const auto staging = stage(new_program);
  const auto refused = installer.write_note(staging, std::string(kNoteMaxBytes + 1, 'n'));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(
      refused.error().message,
      "the note of the update would be 65537 bytes long, more than the 65536 a note may hold");
  ASSERT_TRUE(installer.write_note(staging, std::string(kNoteMaxBytes, 'n')).ok());
  ASSERT_FALSE(installer.replace(staging));
  restart();
  EXPECT_EQ(note_read_by(*std::make_unique<FolderInstaller>(layout_of(install))),
            std::string(kNoteMaxBytes, 'n'));

  std::ofstream(staging / "note", std::ios::app) << "n";
  EXPECT_EQ(note_read_by(*std::make_unique<FolderInstaller>(layout_of(install))),
            "error: the note of the update at " + (staging / "note").string() +
                " is longer than the 65536 bytes a note may hold");
  // What stands in its place is said for what it is.
  const std::vector<std::pair<std::string, std::function<void(const fs::path&)>>> kinds = {
      {"a folder", [](const fs::path& p) { fs::create_directory(p); }},
      {"a FIFO", [](const fs::path& p) { ::mkfifo(p.c_str(), 0600); }},
      {"a symbolic link", [&](const fs::path& p) { fs::create_symlink(install / "bin", p); }},
  };
  for (const auto& [what, make] : kinds) {
    fs::remove(staging / "note");
    make(staging / "note");
    EXPECT_EQ(note_read_by(*std::make_unique<FolderInstaller>(layout_of(install))),
              "error: the note of the update at " + (staging / "note").string() + " is " + what +
                  ", not a file");
  }
}

// Once the running version has reached its listener, a staging folder an earlier run left goes
// with its backup, whatever its note: one too long to read, something else in the note's place,
// or a text that is no note of this program, which the start read and said it could not use.
TEST_F(FolderInstallerTest, ALeftoverGoesAtTheListenerWhateverItsNote) {
  const std::vector<std::pair<std::string, std::function<void(const fs::path&)>>> notes = {
      {"too long",
       [](const fs::path& p) { std::ofstream(p) << std::string(kNoteMaxBytes + 1, 'n'); }},
      {"a folder", [](const fs::path& p) { fs::create_directory(p); }},
      {"a FIFO", [](const fs::path& p) { ::mkfifo(p.c_str(), 0600); }},
      {"a symbolic link", [](const fs::path& p) { fs::create_symlink("/etc/passwd", p); }},
      {"no note of this program", [](const fs::path& p) { std::ofstream(p) << "{\"stage\":"; }},
  };
  for (const auto& [name, make] : notes) {
    SCOPED_TRACE(name);
    const auto earlier = temp.path() / ".tavrinel.update-A1b2C3";
    write_bundle(earlier / "previous", "older");
    make(earlier / "note");
    FolderInstaller start(layout_of(install));
    static_cast<void>(start.read_note());

    start.remove_leftovers();

    EXPECT_EQ(names_in(temp.path()), std::vector<std::string>{"tavrinel"});
    EXPECT_EQ(read_text(install / "bin" / "tavrinel-helper"), "old");
  }
}

TEST_F(FolderInstallerTest, OnlyAFolderThatCarriesTheMarkerIsAnInstallFolder) {
  struct Case {
    const char* name;
    std::string marker;  // empty: none
    bool allowed;
  };
  const std::vector<Case> cases = {
      {"the marker", "tavrinel-helper linux-x86_64\n", true},
      {"the marker without a line break", "tavrinel-helper linux-x86_64", true},
      {"no marker (a folder of other programs)", "", false},
      {"the other platform's marker", "tavrinel-helper linux-aarch64\n", false},
      {"another program's marker", "other-tool linux-x86_64\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempHome home;
    const auto bin = home.path() / ".local" / "bin";
    fs::create_directories(bin);
    std::ofstream(bin / "tavrinel-helper") << "old";
    std::ofstream(bin / "other-tool") << "other";
    std::ofstream(bin / "notes.txt") << "notes";
    if (!c.marker.empty()) {
      std::ofstream(bin / kMarkerName) << c.marker;
    }
    FolderInstaller folder({bin, "tavrinel-helper", kMarkerName, kMarkerText});

    const auto allowed = folder.check_install_folder();
    const auto staging = folder.make_staging();

    EXPECT_EQ(allowed.ok(), c.allowed);
    EXPECT_EQ(staging.ok(), c.allowed);
    if (!c.allowed && !allowed.ok() && !staging.ok()) {
      EXPECT_EQ(allowed.error().message,
                "Updates are installed only into the folder of a release package, which holds "
                "tavrinel-helper.install beside the program; " +
                    bin.string() +
                    " is not one. Run the helper from the folder its release package unpacks to.");
      EXPECT_EQ(staging.error().message, allowed.error().message);
      EXPECT_EQ(names_in(home.path() / ".local"), std::vector<std::string>{"bin"});
      EXPECT_EQ(read_text(bin / "other-tool"), "other");
      EXPECT_EQ(read_text(bin / "notes.txt"), "notes");
    }
  }
}

TEST_F(FolderInstallerTest, AStagingFolderWithoutExactlyOneFolderChangesNothing) {
  for (const auto& names : std::vector<std::vector<std::string>>{{}, {"a", "b"}}) {
    auto staging = installer.make_staging();
    ASSERT_TRUE(staging.ok());
    for (const auto& name : names) {
      fs::create_directories(*staging / name);
    }
    const auto failure = installer.replace(*staging);
    ASSERT_TRUE(failure);
    EXPECT_FALSE(failure->old_bundle_left_at);
    EXPECT_EQ(read_text(install / "bin" / "tavrinel-helper"), "old");
    EXPECT_EQ(names_in(temp.path()), std::vector<std::string>{"tavrinel"});
  }
}

TEST_F(FolderInstallerTest, AnInstallFolderThatCannotBeMovedAsideChangesNothing) {
  const auto vanishing = temp.path() / "vanishing";
  write_bundle(vanishing, "old");
  FolderInstaller missing(layout_of(vanishing));
  auto staging = missing.make_staging();
  ASSERT_TRUE(staging.ok());
  write_bundle(*staging / "new", new_program);
  fs::remove_all(vanishing);
  const auto failure = missing.replace(*staging);
  ASSERT_TRUE(failure);
  EXPECT_FALSE(failure->old_bundle_left_at);
  EXPECT_FALSE(fs::exists(vanishing));
  EXPECT_EQ(names_in(temp.path()), std::vector<std::string>{"tavrinel"});
}

TEST_F(FolderInstallerTest, ABuildTreeIsRefusedWithItsReasonAndLeftAsItWas) {
  std::ofstream(install / "CMakeCache.txt") << "CMAKE_BUILD_TYPE:STRING=Release\n";
  auto staging = installer.make_staging();
  ASSERT_FALSE(staging.ok());
  EXPECT_THAT(staging.error().message, ::testing::HasSubstr("is a build tree"));
  EXPECT_EQ(read_text(install / "bin" / "tavrinel-helper"), "old");
  EXPECT_EQ(names_in(temp.path()), std::vector<std::string>{"tavrinel"});
}

// The new instance also gets the user's environment: what the old one set for itself alone (how
// GTK draws) is the user's again, so the new one decides afresh.
TEST(ExecRestarter, TheNewInstanceGetsTheSameArgumentsTheUsersEnvironmentAndNoDescriptor) {
  test::TempHome temp;
  ::setenv("TAVRINEL_PROBE_USER", "the user's", 1);
  ::unsetenv("TAVRINEL_PROBE_OWN");
  auto probe = test::ChildProcess::start(
      {(test::binary_dir() / "restart-probe").string(), temp.path().string(), "two words", ""});
  ::unsetenv("TAVRINEL_PROBE_USER");
  ASSERT_TRUE(probe.ok()) << probe.error().message;
  EXPECT_EQ((*probe)->read_line(), "first");
  EXPECT_EQ((*probe)->read_line(), "second, descriptor closed");
  EXPECT_EQ((*probe)->read_line(), temp.path().string() + "|two words|");
  EXPECT_EQ((*probe)->read_line(), "TAVRINEL_PROBE_USER=the user's");
  EXPECT_EQ((*probe)->read_line(), "TAVRINEL_PROBE_OWN unset");
  EXPECT_EQ((*probe)->wait(), 0);
}

TEST(ExecRestarter, AProgramThatIsGoneIsAnError) {
  ExecRestarter restarter("/nonexistent/tavrinel-helper", {"tavrinel-helper"});
  const auto outcome = restarter.restart();
  ASSERT_FALSE(outcome.ok());
  EXPECT_EQ(outcome.error().message,
            "cannot start /nonexistent/tavrinel-helper: No such file or directory");
}

}  // namespace
}  // namespace tavrinel::platform
