// The layers under the update installation, for real: libarchive unpacking with its secure
// flags, the folder swap with a backup, and the restart by exec.

#include <archive.h>
#include <archive_entry.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <iterator>

#include "platform/archive/libarchive_unpacker.h"
#include "platform/bundle_installer/folder_installer.h"
#include "platform/restarter/exec_restarter.h"
#include "testing/test_dirs.h"
#include "tests/e2e/child_process.h"
#include "tests/e2e/temp_home.h"

namespace tavrinel::platform {
namespace {

namespace fs = std::filesystem;

struct Entry {
  std::string path;
  std::string content = {};
  mode_t type = AE_IFREG;
  std::string link = {};  // symbolic or hard link target
  mode_t mode = 0644;
};

std::vector<std::uint8_t> tar_gz(const std::vector<Entry>& entries) {
  std::vector<std::uint8_t> out(1 << 20);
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
    archive_entry_set_perm(entry, e.type == AE_IFDIR ? 0755 : e.mode);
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
  ASSERT_TRUE(LibarchiveUnpacker().unpack(archive, temp.path()).ok());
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
      {"dot-dot", {{"../outside/escaped.txt", "x"}}, "Path contains '..'"},
      {"dot-dot inside", {{"app/../../outside/escaped.txt", "x"}}, "Path contains '..'"},
      {"absolute", {{"OUTSIDE/escaped.txt", "x"}}, "the path is absolute"},
      {"through a symbolic link",
       {{"app", "", AE_IFDIR},
        {"app/door", "", AE_IFLNK, "OUTSIDE"},
        {"app/door/escaped.txt", "x"}},
       "Cannot extract through symlink"},
      {"hard link out",
       {{"app/linked.txt", "", AE_IFREG, "../outside/victim.txt"}},
       "Path contains '..'"},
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

    const auto outcome = LibarchiveUnpacker().unpack(tar_gz(entries), target);

    ASSERT_FALSE(outcome.ok());
    EXPECT_NE(outcome.error().message.find(c.reason), std::string::npos) << outcome.error().message;
    EXPECT_FALSE(fs::exists(outside / "escaped.txt"));
    EXPECT_EQ(read_text(outside / "victim.txt"), "victim");
  }
}

TEST(ArchiveUnpacking, SomethingThatIsNoArchiveFails) {
  test::TempHome temp;
  const std::vector<std::uint8_t> bytes = {'h', 'e', 'l', 'l', 'o'};
  EXPECT_FALSE(LibarchiveUnpacker().unpack(bytes, temp.path()).ok());
}

class FolderInstallerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(install / "bin");
    std::ofstream(install / "bin" / "tavrinel-helper") << "old";
  }

  std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
      names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  test::TempHome temp;
  fs::path install = temp.path() / "tavrinel";
  FolderInstaller installer{install};
};

TEST_F(FolderInstallerTest, TheNewFolderTakesTheOldOnesPlaceAndNothingIsLeftBeside) {
  auto staging = installer.make_staging();
  ASSERT_TRUE(staging.ok()) << staging.error().message;
  EXPECT_EQ(staging->parent_path(), temp.path());
  fs::create_directories(*staging / "tavrinel-helper" / "bin");
  std::ofstream(*staging / "tavrinel-helper" / "bin" / "tavrinel-helper") << "new";

  const auto failure = installer.replace(*staging);

  ASSERT_FALSE(failure) << failure->reason;
  EXPECT_EQ(read_text(install / "bin" / "tavrinel-helper"), "new");
  EXPECT_EQ(names_in(temp.path()), std::vector<std::string>{"tavrinel"});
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
  FolderInstaller missing(temp.path() / "not-installed");
  auto staging = missing.make_staging();
  ASSERT_TRUE(staging.ok());
  fs::create_directories(*staging / "new");
  const auto failure = missing.replace(*staging);
  ASSERT_TRUE(failure);
  EXPECT_FALSE(failure->old_bundle_left_at);
  EXPECT_FALSE(fs::exists(temp.path() / "not-installed"));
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

TEST(ExecRestarter, TheNewInstanceGetsTheSameArgumentsAndNoInheritedDescriptor) {
  test::TempHome temp;
  auto probe = test::ChildProcess::start(
      {(test::binary_dir() / "restart-probe").string(), temp.path().string(), "two words", ""});
  ASSERT_TRUE(probe.ok()) << probe.error().message;
  EXPECT_EQ((*probe)->read_line(), "first");
  EXPECT_EQ((*probe)->read_line(), "second, descriptor closed");
  EXPECT_EQ((*probe)->read_line(), temp.path().string() + "|two words|");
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
