// The application catalogue: the bundle scan on a fixture tree, the list's order, de-duplication
// and cap, the 30 s cache on a manual clock, lookups, opening through a fake opener, web
// addresses, and the icon cache with counting icon drawings.

#include "src/apps.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <thread>

#include "platform/applications/fake_opener.h"
#include "tests/e2e/temp_home.h"

namespace tavrinel {
namespace {

namespace fs = std::filesystem;
using platform::FoundApplication;
using namespace std::chrono_literals;

// Only an empty Contents folder is made, so a bundle here has no property list or executable.
// Missing parents are created too, which lets the tests make nested bundles in any order.
void make_bundle(const fs::path& path) {
  fs::create_directories(path / "Contents");
}

// Sorted because a directory is read in no fixed order. std::string compares bytes as unsigned
// values, so "Éclair" and "日本語" come after every ASCII name in the expected lists.
std::vector<std::string> names_of(const std::vector<FoundApplication>& found) {
  std::vector<std::string> names;
  for (const auto& application : found) {
    names.push_back(application.name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Unlike the overload above this one keeps the order it is given, since the catalogue's own
// ordering is part of what the tests check.
std::vector<std::string> names_of(const std::vector<AppEntry>& entries) {
  std::vector<std::string> names;
  for (const auto& entry : entries) {
    names.push_back(entry.name);
  }
  return names;
}

// GoogleTest builds a new fixture for each test, so no bundle made by one test is seen by another.
// root() only forms a path; the folder itself appears with the first make_bundle() below it.
class FixtureTree : public ::testing::Test {
 protected:
  fs::path root() const { return home_.path() / "Applications"; }
  test::TempHome home_;
};

TEST_F(FixtureTree, TheScanFindsBundlesAtTheTopAndOneFolderDeeper) {
  // Seventy characters, expected back whole: the scan reports full names, and shortening them is
  // left to the catalogue.
  const std::string long_name(70, 'L');
  make_bundle(root() / "Top.app");
  make_bundle(root() / "Utilities" / "Inner.app");
  // Two folders below the root, one more than the scan descends, so this name must be missing from
  // the result.
  make_bundle(root() / "Utilities" / "Deeper" / "TooDeep.app");
  make_bundle(root() / "Top.app" / "Contents" / "Nested.app");  // bundles are not looked into
  make_bundle(root() / "Capital.APP" / "InCapital.app");        // not a bundle: looked into
  make_bundle(root() / ".app" / "InNoStem.app");                // no stem: an ordinary folder
  // Left out of the result, while "Tavrinel Helper 2" is listed: the helper's own bundle is
  // excluded by its exact name, not by a prefix.
  make_bundle(root() / "Tavrinel Helper.app");
  make_bundle(root() / "Tavrinel Helper 2.app");
  make_bundle(root() / (long_name + ".app"));
  make_bundle(root() / "Éclair.app");
  make_bundle(root() / "日本語.app");
  // A bundle whose own name is not valid UTF-8 is dropped. A plain folder with such a name is
  // still entered, so InBadFolder is found.
  make_bundle(root() / "bad\xFF\xFE.app");
  make_bundle(root() / "folder\xFF" / "InBadFolder.app");
  std::ofstream(root() / "file.txt") << "not a folder";
  // This bundle lies outside the root and is reachable only through links. The link to its folder
  // is descended into and gives "Linked"; the link to the bundle itself is listed under the link's
  // name, "Alias"; the dangling link adds nothing and does not stop the scan.
  make_bundle(home_.path() / "elsewhere" / "Linked.app");
  fs::create_directory_symlink(home_.path() / "elsewhere", root() / "LinkToFolder");
  fs::create_directory_symlink(home_.path() / "elsewhere" / "Linked.app", root() / "Alias.app");
  fs::create_directory_symlink(home_.path() / "missing", root() / "Dangling");

  std::vector<FoundApplication> found;
  scan_app_folder(root(), true, found);
  EXPECT_EQ(
      names_of(found),
      (std::vector<std::string>{"Alias", "InBadFolder", "InCapital", "InNoStem", "Inner", long_name,
                                "Linked", "Tavrinel Helper 2", "Top", "Éclair", "日本語"}));
  for (const auto& application : found) {
    if (application.name == "InBadFolder") {
      // Reported paths are valid UTF-8: the single byte FF in the folder's name becomes U+FFFD,
      // which is the three bytes EF BF BD.
      EXPECT_EQ(application.path, (root() / "folder\xEF\xBF\xBD" / "InBadFolder.app").string());
    }
    if (application.name == "Top") {
      EXPECT_EQ(application.path, (root() / "Top.app").string());
    }
  }

  // Without descending only the top is read; a folder that cannot be listed adds nothing.
  found.clear();
  // Started one level lower and without descending, the scan takes Inner.app but leaves Deeper
  // unread.
  scan_app_folder(root() / "Utilities", false, found);
  EXPECT_EQ(names_of(found), std::vector<std::string>{"Inner"});
  found.clear();
  scan_app_folder(home_.path() / "no such folder", true, found);
  EXPECT_TRUE(found.empty());
}

// Twelve characters of six bits carry 72 bits, the first nine bytes of the digest. For the empty
// path the bytes e3 b0 c4 give "47DE", and so on up to 9a. The literal ids pin the scheme, so a
// change of hash, length or alphabet fails here.
TEST(AppId, IsTwelveUrlSafeCharactersOfTheSha256OfThePath) {
  const std::string id = app_id("/Applications/Calculator.app");
  EXPECT_EQ(id, "TEJnbGHa_n3u");
  EXPECT_EQ(
      id.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
      std::string::npos);
  EXPECT_EQ(app_id(""), "47DEQpj8HBSa");  // SHA-256 of nothing: e3 b0 c4 42 98 fc 1c 14 9a ...
  EXPECT_NE(app_id("/a"), app_id("/b"));
}

// A source that gives what it is told and counts its scans; it can be made to stall.
class ListedSource final : public platform::ApplicationSource {
 public:
  // The scan is counted and announced before it stalls, so wait_for_scans() can return while this
  // call is still held. Waiting releases the mutex, which keeps set(), stall() and scans() usable
  // meanwhile. The list is copied after the stall, so it is the one set last.
  std::vector<FoundApplication> applications() override {
    std::unique_lock lock(mutex_);
    ++scans_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return !stalled_; });
    return found_;
  }
  void set(std::vector<FoundApplication> found) {
    std::lock_guard lock(mutex_);
    found_ = std::move(found);
  }
  void stall(bool on) {
    std::lock_guard lock(mutex_);
    stalled_ = on;
    changed_.notify_all();
  }
  // Counts scans that have begun, not those that have finished. The long limit only bounds a
  // failing test; false means that the scan never started.
  bool wait_for_scans(int count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 60s, [&] { return scans_ >= count; });
  }
  int scans() {
    std::lock_guard lock(mutex_);
    return scans_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<FoundApplication> found_;
  int scans_ = 0;
  bool stalled_ = false;
};

// Icon drawings that count and answer from a switch the test sets.
std::atomic<int> g_draws{0};
// The drawing is passed as two plain functions, which cannot carry state of their own, so the
// counters and the switch are globals.
std::atomic<int> g_releases{0};
std::atomic<int> g_answer{0};  // 0: valid text, 1: null, 2: invalid UTF-8
// The text comes from strdup() because counting_release() hands it to free(). The null answer has
// nothing to release, so draws and releases may differ.
char* counting_draw(const char* path, std::int32_t size) {
  ++g_draws;
  EXPECT_EQ(size, 64);
  switch (g_answer.load()) {
    case 0:
      return strdup((std::string("icon of ") + path).c_str());
    case 1:
      return nullptr;
    default:
      // C3 opens a two-byte UTF-8 sequence, but 28 is not a continuation byte.
      return strdup("\xC3\x28");
  }
}
void counting_release(char* icon) {
  ++g_releases;
  free(icon);
}

// The constructor resets the global counters, so each test counts from zero. Members are
// initialised in the order they are declared: the catalogue takes the source, the opener and the
// clock, and must stay after them.
struct CatalogueRig {
  CatalogueRig() { g_draws = g_releases = g_answer = 0; }
  std::shared_ptr<ListedSource> source = std::make_shared<ListedSource>();
  std::shared_ptr<platform::FakeOpener> opener = std::make_shared<platform::FakeOpener>();
  rt::ManualClock clock;
  Catalogue catalogue{source, opener, IconDrawing{counting_draw, counting_release}, clock};
};

// "Finder" is in no fixture folder: the catalogue adds that row itself and sorts it in with the
// rest. Lower-casing puts "Alpha" before "beta", and "Éclair" ends up after "zeta" because its
// first byte is above ASCII. The helper's own bundle is missing here too.
TEST_F(FixtureTree, TheListIsSortedByLowerCasedNameWithEachBundleOnceAndTheFileManagerRow) {
  for (const char* name : {"beta", "Alpha", "Éclair", "zeta", "Tavrinel Helper"}) {
    make_bundle(root() / (std::string(name) + ".app"));
  }
  // Seventy characters, of which sixty are kept. The "é" is the sixtieth and takes bytes 60 and
  // 61, so a cut counted in bytes would split it.
  const std::string long_name = std::string(59, 'x') + "é" + std::string(10, 'y');
  make_bundle(root() / (long_name + ".app"));
  // The same root twice (HOME at "/" makes "/Applications" appear twice): each bundle once.
  auto source = std::make_shared<BundleApplicationSource>(std::vector<fs::path>{root(), root()});
  rt::ManualClock clock;
  Catalogue catalogue(source, std::make_shared<platform::FakeOpener>(),
                      IconDrawing{counting_draw, counting_release}, clock);
  const auto entries = catalogue.list_apps();
  ASSERT_TRUE(entries);
  EXPECT_EQ(names_of(*entries),
            (std::vector<std::string>{"Alpha", "beta", "Finder", std::string(59, 'x') + "é", "zeta",
                                      "Éclair"}));
  const auto cut = std::find_if(entries->begin(), entries->end(),
                                [](const AppEntry& e) { return e.name.starts_with("xxx"); });
  ASSERT_NE(cut, entries->end());
  // Only the shown name is shortened. The path stays whole, and the id is made from that path.
  EXPECT_EQ(cut->path, (root() / (long_name + ".app")).string());
  EXPECT_EQ(cut->id, app_id(cut->path));
  EXPECT_EQ(entries->at(2).path, "/System/Library/CoreServices/Finder.app");
}

TEST(Catalogue, RemovesDuplicateIdsAcrossTheWholeListAndKeepsFiveHundred) {
  CatalogueRig rig;
  std::vector<FoundApplication> found;
  for (int i = 0; i < 600; ++i) {
    char name[16];
    // Zero padding makes the order of the names the order of the numbers, so the last row kept can
    // be predicted.
    std::snprintf(name, sizeof name, "App %03d", i);
    found.push_back(FoundApplication{name, std::string("/apps/") + name});
  }
  // The same path under two names that sort far apart.
  found.push_back(FoundApplication{"aaa first", "/apps/App 005"});
  rig.source->set(found);
  const auto entries = rig.catalogue.list_apps();
  ASSERT_TRUE(entries);
  // Duplicates go before the cap is applied: "aaa first", App 000 to 004 and App 006 to 499 are 1
  // + 5 + 494 = 500 rows. Capping first would leave 499 rows and end at App 498. Of two rows with
  // one id, the first in sorted order stays.
  ASSERT_EQ(entries->size(), 500u);
  EXPECT_EQ(entries->front().name, "aaa first");
  EXPECT_EQ(entries->at(1).name, "App 000");
  EXPECT_EQ(std::count_if(entries->begin(), entries->end(),
                          [](const AppEntry& e) { return e.path == "/apps/App 005"; }),
            1);
  EXPECT_EQ(entries->back().name, "App 499");
}

TEST(Catalogue, AListIsReusedForTwentyNineWholeSecondsAndThenScannedAgain) {
  CatalogueRig rig;
  rig.source->set({{"One", "/apps/One"}});
  EXPECT_EQ(names_of(*rig.catalogue.list_apps()), std::vector<std::string>{"One"});
  rig.source->set({{"One", "/apps/One"}, {"Two", "/apps/Two"}});
  rig.clock.advance(29s);
  EXPECT_EQ(names_of(*rig.catalogue.list_apps()), std::vector<std::string>{"One"});
  rig.clock.advance(999ms);
  // The list is now 29.999 s old and still served, through the other accessor as well, so both
  // share one cache. One more millisecond makes it 30 s old and brings the second scan.
  EXPECT_EQ(names_of(rig.catalogue.list_apps_task()), std::vector<std::string>{"One"});
  EXPECT_EQ(rig.source->scans(), 1);
  rig.clock.advance(1ms);
  EXPECT_EQ(names_of(*rig.catalogue.list_apps()), (std::vector<std::string>{"One", "Two"}));
  EXPECT_EQ(rig.source->scans(), 2);
}

TEST(Catalogue, OpensKnownIdsAndAnswersUnknownWithoutRescanningAFreshList) {
  CatalogueRig rig;
  rig.source->set({{"One", "/apps/One"}});
  const std::string one = app_id("/apps/One");
  // nullopt means that the application was opened. No list exists yet, so this first call also
  // makes the first scan.
  EXPECT_EQ(rig.catalogue.open_app(one), std::nullopt);
  EXPECT_EQ(rig.opener->applications(), std::vector<std::string>{"/apps/One"});

  rig.source->set({{"One", "/apps/One"}, {"Two", "/apps/Two"}});
  // The source already has "Two", but the list is fresh and its word is final: a wrong id cannot
  // cause a scan while the list is young.
  EXPECT_EQ(rig.catalogue.open_app(app_id("/apps/Two")), OpenReason::Unknown);
  EXPECT_EQ(rig.catalogue.open_app("no such id"), OpenReason::Unknown);
  EXPECT_EQ(rig.source->scans(), 1);

  // A stale list is still searched first; a missing id then rescans.
  rig.clock.advance(30s);
  EXPECT_EQ(rig.catalogue.find_app(one)->name, "One");
  EXPECT_EQ(rig.source->scans(), 1);
  EXPECT_EQ(rig.catalogue.open_app(app_id("/apps/Two")), std::nullopt);
  EXPECT_EQ(rig.source->scans(), 2);

  rig.opener->set_succeed(false);
  EXPECT_EQ(rig.catalogue.open_app(one), OpenReason::Failed);
}

TEST(Catalogue, OpensSecureAddressesByTheirSerialisation) {
  CatalogueRig rig;
  // The opener gets the normalised address: scheme and host in lower case, and each space as %20
  // in path, query and fragment alike.
  EXPECT_EQ(rig.catalogue.open_url("HTTPS://Example.COM/a b?c d#e f"), std::nullopt);
  EXPECT_EQ(rig.catalogue.open_url("http://example.com"), OpenReason::BadUrl);
  EXPECT_EQ(rig.catalogue.open_url("https://"), OpenReason::BadUrl);
  EXPECT_EQ(rig.catalogue.open_url("https://:443/path"), OpenReason::BadUrl);
  EXPECT_EQ(rig.catalogue.open_url("https://user@/path"), OpenReason::BadUrl);
  EXPECT_EQ(rig.catalogue.open_url("not an address"), OpenReason::BadUrl);

  const std::string head = "https://example.com/";
  // The head has 20 characters, so 1980 letters bring the address to exactly 2000, the longest
  // accepted. One more is refused.
  const std::string exactly = head + std::string(2000 - head.size(), 'a');
  EXPECT_EQ(rig.catalogue.open_url(exactly), std::nullopt);
  EXPECT_EQ(rig.catalogue.open_url(exactly + "a"), OpenReason::BadUrl);
  // The exact list also shows that no refused address reached the opener.
  EXPECT_EQ(rig.opener->addresses(),
            (std::vector<std::string>{"https://example.com/a%20b?c%20d#e%20f", exactly}));

  rig.opener->set_succeed(false);
  EXPECT_EQ(rig.catalogue.open_url("https://example.com"), OpenReason::Failed);
}

TEST(Catalogue, DrawsEachIconOnceAndRemembersAbsentOnes) {
  CatalogueRig rig;
  // The explicit length of 10 keeps the bytes after the NUL; without it the path would end at
  // "/apps/N" and get another id.
  rig.source->set({{"One", "/apps/One"},
                   {"Two", "/apps/Two"},
                   {"Three", "/apps/Three"},
                   {"Nul", std::string("/apps/N\0ul", 10)}});
  const std::string one = app_id("/apps/One");
  EXPECT_EQ(rig.catalogue.fetch_app_icon(one), "icon of /apps/One");
  EXPECT_EQ(rig.catalogue.fetch_app_icon(one), "icon of /apps/One");
  EXPECT_EQ(g_draws.load(), 1);
  EXPECT_EQ(g_releases.load(), 1);

  // No application has this id: nothing drawn, nothing cached.
  EXPECT_EQ(rig.catalogue.fetch_app_icon("AAAAAAAAAAAA"), std::nullopt);
  EXPECT_EQ(g_draws.load(), 1);

  // A null drawing and text that is not UTF-8 are remembered as absent.
  g_answer = 1;
  EXPECT_EQ(rig.catalogue.fetch_app_icon(app_id("/apps/Two")), std::nullopt);
  EXPECT_EQ(rig.catalogue.fetch_app_icon(app_id("/apps/Two")), std::nullopt);
  EXPECT_EQ(g_draws.load(), 2);
  g_answer = 2;
  // This text was drawn, so it is released although it is refused. That makes two releases for
  // three draws, the null drawing having had none.
  EXPECT_EQ(rig.catalogue.fetch_app_icon(app_id("/apps/Three")), std::nullopt);
  EXPECT_EQ(g_draws.load(), 3);
  EXPECT_EQ(g_releases.load(), 2);

  // A path with a NUL byte in it is never handed to the C interface.
  EXPECT_EQ(rig.catalogue.fetch_app_icon(app_id(std::string("/apps/N\0ul", 10))), std::nullopt);
  EXPECT_EQ(g_draws.load(), 3);
}

TEST(Catalogue, AJobWaitsForAStuckScanOnlyUntilItsOwnLimit) {
  auto source = std::make_shared<ListedSource>();
  source->set({{"One", "/apps/One"}});
  rt::ManualClock clock;
  Catalogue catalogue(source, std::make_shared<platform::FakeOpener>(),
                      IconDrawing{counting_draw, counting_release}, clock, 200ms);
  source->stall(true);
  std::thread stuck([&] { (void)catalogue.list_apps(); });
  // The thread must be inside the scan before the calls below. Otherwise one of them could start
  // the scan itself and be held by the stall.
  ASSERT_TRUE(source->wait_for_scans(1));
  EXPECT_EQ(catalogue.list_apps(), std::nullopt);
  EXPECT_TRUE(catalogue.list_apps_task().empty());
  // Failed and not Unknown: without a list the catalogue cannot tell whether the id exists.
  EXPECT_EQ(catalogue.open_app(app_id("/apps/One")), OpenReason::Failed);
  EXPECT_EQ(catalogue.fetch_app_icon(app_id("/apps/One")), std::nullopt);
  source->stall(false);
  stuck.join();
  // The scan that was held up still filled the cache, so this call is served from it and the count
  // stays at one.
  EXPECT_EQ(names_of(*catalogue.list_apps()), std::vector<std::string>{"One"});
  EXPECT_EQ(source->scans(), 1);
}

}  // namespace
}  // namespace tavrinel
