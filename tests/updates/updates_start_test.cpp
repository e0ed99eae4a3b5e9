// The start after an update on fakes of the installer and the restarter: what each note beside
// the install folder makes the start do, and the note the restart leaves.

#include <gtest/gtest.h>

#include "platform/bundle_installer/fake_bundle_installer.h"
#include "platform/restarter/fake_restarter.h"
#include "src/updates_start.h"
#include "tests/e2e/temp_home.h"

namespace tavrinel {
namespace {

UpdateRecord offered(const std::string& version) {
  return UpdateRecord{.version = version,
                      .current_version = "1.0.0",
                      .notes = "Faster pairing",
                      .pub_date = std::nullopt,
                      .platform_key = "linux-x86_64",
                      .url = "https://tavrinel.test/package.tar.gz",
                      .signature = "c2lnbmF0dXJl"};
}

std::string note_of(RestartStage stage) {
  return restart_note_text({.stage = stage, .update = offered("2.0.0")});
}

class StartAfterUpdateTest : public ::testing::Test {
 protected:
  // Runs the start's first step and returns what it wrote on standard error.
  std::string begin() {
    ::testing::internal::CaptureStderr();
    start = std::make_shared<StartAfterUpdate>(services, running_version);
    start->begin();
    return ::testing::internal::GetCapturedStderr();
  }

  std::optional<RestartStage> stage() const {
    const auto text = installer->note();
    const auto note = text ? read_restart_note(*text) : std::nullopt;
    return note ? std::optional(note->stage) : std::nullopt;
  }

  test::TempHome temp;
  std::shared_ptr<platform::FakeBundleInstaller> installer =
      std::make_shared<platform::FakeBundleInstaller>(temp.path());
  std::shared_ptr<platform::FakeRestarter> restarter = std::make_shared<platform::FakeRestarter>();
  UpdaterServices services{
      .http = nullptr, .archive = nullptr, .installer = installer, .restarter = restarter};
  // The version that starts: by default the one the notes' update installs.
  std::string running_version = "2.0.0";
  std::shared_ptr<StartAfterUpdate> start;
  Updates updates;
};

TEST_F(StartAfterUpdateTest, ANoteReadsBackAsWrittenAndAnythingElseIsNoNote) {
  for (const auto stage :
       {RestartStage::NotStarted, RestartStage::Starting, RestartStage::PutBack}) {
    const auto read = read_restart_note(note_of(stage));
    ASSERT_TRUE(read);
    EXPECT_EQ(read->stage, stage);
    EXPECT_EQ(read->update.version, "2.0.0");
    EXPECT_EQ(read->update.notes, std::nullopt);
    EXPECT_EQ(read->update.pub_date, std::nullopt);
    EXPECT_EQ(read->update.url, "https://tavrinel.test/package.tar.gz");
    EXPECT_EQ(read->update.signature, "c2lnbmF0dXJl");
  }
  // The feed's notes and date stay out of the note, whatever their size.
  auto long_notes = offered("2.0.0");
  long_notes.notes = std::string(std::size_t{1} << 20, 'n');
  long_notes.pub_date = "2026-12-18T06:00:00Z";
  EXPECT_EQ(restart_note_text({.stage = RestartStage::NotStarted, .update = long_notes}),
            note_of(RestartStage::NotStarted));
  const std::string fields =
      R"("current_version":"1.0.0","platform_key":"k","url":"u","signature":"s")";
  for (const std::string& text :
       std::vector<std::string>{"", "{", "[]", "\"starting\"", R"({"stage":"starting"})",
                                R"({"stage":"gone","update":{"version":"2.0.0",)" + fields + "}}",
                                R"({"stage":"starting","update":{"version":2,)" + fields + "}}",
                                R"({"stage":"starting","update":{"version":"2.0.0"}})"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(read_restart_note(text));
  }
}

// No note, or one that cannot be read: an ordinary start that changes nothing; a note that is
// there but cannot be read is said.
TEST_F(StartAfterUpdateTest, WithoutAReadableNoteTheStartIsAnOrdinaryOne) {
  const std::string not_read =
      "the note the update left cannot be read, so a new version that could not start is not put "
      "back: ";
  struct Case {
    std::optional<std::string> note;
    std::optional<std::string> read_failure;
    std::string said;
  };
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, ""},
      {"{\"stage\":", std::nullopt, not_read + "it is not a note of this program\n"},
      {note_of(RestartStage::Starting), "the note of the update at /opt/n is longer than allowed",
       not_read + "the note of the update at /opt/n is longer than allowed\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.said);
    installer->leave_note(c.note);
    installer->fail_notes_with(c.read_failure);
    EXPECT_EQ(begin(), c.said);
    start->quitting();
    start->show_in(updates);
    installer->fail_notes_with(std::nullopt);
    EXPECT_EQ(installer->note(), c.note);
    EXPECT_EQ(installer->roll_backs(), 0);
    EXPECT_EQ(restarter->restarts(), 0);
    EXPECT_EQ(updates.found(), std::nullopt);
  }
}

// A quit that comes before the start has read the note leaves it as it was: the start that
// follows in the same process marks nothing.
TEST_F(StartAfterUpdateTest, AQuitBeforeTheNoteIsReadLeavesItAsItWas) {
  installer->leave_note(note_of(RestartStage::NotStarted));
  start = std::make_shared<StartAfterUpdate>(services, running_version);
  start->quitting();
  start->begin();
  EXPECT_EQ(stage(), RestartStage::NotStarted);
  start->reached_listener();
  EXPECT_EQ(stage(), RestartStage::NotStarted);
}

// The first start marks the note; quitting it before it worked marks it as not started again, so
// the next start is a first start too; once it reached its listener, a quit changes nothing.
TEST_F(StartAfterUpdateTest, AFirstStartIsMarkedAndAQuitBeforeItWorkedIsNoFailure) {
  installer->leave_note(note_of(RestartStage::NotStarted));
  EXPECT_EQ(begin(), "");
  EXPECT_EQ(stage(), RestartStage::Starting);
  start->quitting();
  EXPECT_EQ(stage(), RestartStage::NotStarted);

  EXPECT_EQ(begin(), "");
  EXPECT_EQ(stage(), RestartStage::Starting);
  start->reached_listener();
  start->quitting();
  EXPECT_EQ(stage(), RestartStage::Starting);
  EXPECT_EQ(installer->roll_backs(), 0);
  EXPECT_EQ(restarter->restarts(), 0);
}

// A first start that ended otherwise: the previous version goes back and is started, with one
// line; that version's update row then says why, while the same update is offered.
TEST_F(StartAfterUpdateTest, AFirstStartThatDiedPutsThePreviousVersionBackAndItsRowSaysWhy) {
  const std::string text =
      "The new version 2.0.0 could not start, so the previous version was put back";
  installer->leave_note(note_of(RestartStage::Starting));
  EXPECT_EQ(begin(), "update install failed: " + text + "\n");
  EXPECT_EQ(installer->roll_backs(), 1);
  EXPECT_EQ(restarter->restarts(), 1);
  EXPECT_EQ(stage(), RestartStage::PutBack);

  EXPECT_EQ(begin(), "");
  start->show_in(updates);
  ASSERT_TRUE(updates.found());
  EXPECT_EQ(updates.found()->version, "2.0.0");
  EXPECT_EQ(updates.install_error(), text);
  EXPECT_EQ(installer->roll_backs(), 1);
  EXPECT_EQ(restarter->restarts(), 1);
  updates.set_found(offered("2.0.0"));
  EXPECT_EQ(updates.install_error(), text);
  updates.set_found(offered("2.0.1"));
  EXPECT_EQ(updates.install_error(), std::nullopt);
}

// The version the update was to replace starts and finds its note: a note no start marked was
// written for a swap that never happened, and goes without a word; one a start marked speaks of
// a put back whose last mark was lost. Neither puts anything back.
TEST_F(StartAfterUpdateTest, TheVersionAnUpdateWasToReplaceTakesItsNoteForWhatHappened) {
  running_version = "1.0.0";
  installer->leave_note(note_of(RestartStage::NotStarted));
  EXPECT_EQ(begin(), "");
  EXPECT_EQ(installer->note(), std::nullopt);
  start->show_in(updates);
  EXPECT_EQ(updates.found(), std::nullopt);

  installer->leave_note(note_of(RestartStage::Starting));
  EXPECT_EQ(begin(), "");
  start->show_in(updates);
  ASSERT_TRUE(updates.found());
  EXPECT_EQ(updates.install_error(),
            "The new version 2.0.0 could not start, so the previous version was put back");
  EXPECT_EQ(installer->roll_backs(), 0);
  EXPECT_EQ(restarter->restarts(), 0);
}

TEST_F(StartAfterUpdateTest, APreviousVersionThatIsGoneIsSaidAndTheStartGoesOn) {
  installer->leave_note(note_of(RestartStage::Starting));
  installer->fail_roll_back_with(platform::ReplaceFailure{
      "the previous bundle is no longer at /opt/.tavrinel-helper.update-A1b2C3/previous",
      std::nullopt});
  EXPECT_EQ(begin(),
            "update install failed: The new version 2.0.0 could not start, and the previous "
            "version could not be put back: the previous bundle is no longer at "
            "/opt/.tavrinel-helper.update-A1b2C3/previous\n");
  EXPECT_EQ(restarter->restarts(), 0);
  EXPECT_EQ(stage(), RestartStage::Starting);
}

}  // namespace
}  // namespace tavrinel
