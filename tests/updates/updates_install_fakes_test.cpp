// The installation's steps after the signature check, on fakes of every layer: what an
// unpacking, swap or restart failure leaves behind.

#include <gtest/gtest.h>

#include "platform/archive/fake_archive_unpacker.h"
#include "platform/bundle_installer/fake_bundle_installer.h"
#include "platform/http/fake_http_client.h"
#include "platform/restarter/fake_restarter.h"
#include "src/updates.h"
#include "src/updates_start.h"
#include "tests/e2e/temp_home.h"
#include "tests/updates/minisign_signer.h"

namespace tavrinel {
namespace {

// Only a key for the fake client's answer: names under .test are reserved and lead to no real
// host.
constexpr const char* kPackageUrl = "https://tavrinel.test/package.tar.gz";

// Hands a task's result to block_on inside an optional. The co_return fills it, so the caller may
// dereference it unchecked. The task is taken by value and so lives in the coroutine's own frame
// until it is done.
template <class T>
rt::Task<std::optional<T>> as_optional(rt::Task<T> task) {
  co_return co_await std::move(task);
}

// Need not be an archive, since the fake unpacker brings its own files. What counts is that the
// bytes served and the bytes signed are the same.
const std::vector<std::uint8_t> kPackage = {'p', 'a', 'c', 'k', 'a', 'g', 'e'};

// A test starts with a good offer of 2.0.0 over a running 1.0.0, spoils one layer, the settings or
// the offer, and calls install. The fakes are shared with the context, so they can be steered and
// asked after it was built.
class UpdatesInstallFakesTest : public ::testing::Test {
 protected:
  UpdatesInstallFakesTest() {
    http->answer(kPackageUrl, 200, std::string(kPackage.begin(), kPackage.end()));
    context->updates = std::make_shared<Updates>();
    // The key belongs to this fixture's signer, so its signatures are good unless a test changes
    // the setting.
    context->settings = updater_settings_for_this_system(signer.setting(), "1.0.0");
    // Fixed, so that the platform linux-x86_64 in signatures and error texts holds on a machine of
    // another architecture too.
    context->settings.arch = "x86_64";
    // Filled by position, so the order has to follow the fields of the services.
    context->services = {http, archive, installer, restarter};
    context->runtime = &runtime;
    offer("2.0.0", release_trusted_comment("2.0.0", "linux-x86_64"));
  }

  // The feed offers `version` with the package signed under `trusted_comment`.
  void offer(const std::string& version, const std::string& trusted_comment) {
    // The version and the trusted comment are set apart from each other, so a test can make them
    // disagree. The record goes straight into the store without a check, which is how even the
    // running version 1.0.0 can be offered.
    UpdateRecord record;
    record.version = version;
    record.url = kPackageUrl;
    record.signature = signer.sign(kPackage, true, trusted_comment);
    context->updates->set_found(record);
  }

  // The installation's outcome and what it wrote on standard error.
  Result<void> install(std::string* error_output = nullptr) {
    ::testing::internal::CaptureStderr();
    // block_on returns when the whole installation is over, so the capture holds all that it
    // wrote.
    auto outcome = *runtime.block_on(as_optional(install_stored_update(context)));
    // Taken even when the caller does not want it: this call ends the capture, and gtest allows
    // only one at a time.
    const auto written = ::testing::internal::GetCapturedStderr();
    if (error_output != nullptr) {
      *error_output = written;
    }
    return outcome;
  }

  test::MinisignSigner signer;
  // Declared before the installer, whose initializer takes its path. The staging folder is made in
  // it, so an empty folder afterwards means that nothing was left behind.
  test::TempHome temp;
  std::shared_ptr<platform::FakeHttpClient> http = std::make_shared<platform::FakeHttpClient>();
  std::shared_ptr<platform::FakeArchiveUnpacker> archive =
      std::make_shared<platform::FakeArchiveUnpacker>(
          std::map<std::string, std::string>{{"tavrinel-helper/tavrinel-helper", "new"}});
  std::shared_ptr<platform::FakeBundleInstaller> installer =
      std::make_shared<platform::FakeBundleInstaller>(temp.path());
  std::shared_ptr<platform::FakeRestarter> restarter = std::make_shared<platform::FakeRestarter>();
  std::shared_ptr<UpdateContext> context = std::make_shared<UpdateContext>();
  // Declared last and so destroyed first, while the context and the fakes that its tasks use are
  // still there.
  rt::Runtime runtime;
};

TEST_F(UpdatesInstallFakesTest, AGoodPackageIsSwappedInAndTheHelperRestarts) {
  ASSERT_TRUE(install().ok());
  EXPECT_EQ(installer->installed(),
            std::vector<std::vector<std::string>>{{"tavrinel-helper/tavrinel-helper"}});
  // The fake returns where a real exec would replace the process, which lets the test look at the
  // state after the restart.
  EXPECT_EQ(restarter->restarts(), 1);
  EXPECT_FALSE(context->updates->installing());
  // The new version's start finds the note that it has not started yet.
  const auto note = read_restart_note(installer->note().value_or(""));
  ASSERT_TRUE(note);
  // The installation leaves the note at this stage; moving it on to Starting is the first start's
  // part.
  EXPECT_EQ(note->stage, RestartStage::NotStarted);
  EXPECT_EQ(note->update.version, "2.0.0");
}

// Without its note a new version that died at start could not be put back: it is not started.
// The note is written before the swap: one that cannot be written stops the installation with
// nothing swapped, and says so.
TEST_F(UpdatesInstallFakesTest, ANoteThatCannotBeWrittenStopsTheInstallationBeforeTheSwap) {
  installer->fail_notes_with(
      "cannot write the note of the update beside /opt/tavrinel: No space left on device");
  const auto outcome = install();
  ASSERT_FALSE(outcome.ok());
  EXPECT_EQ(outcome.error().message,
            "The update package cannot be installed: cannot write the note of the update beside "
            "/opt/tavrinel: No space left on device");
  // The staging folder was made before the note failed, so it has to be removed again.
  EXPECT_TRUE(std::filesystem::is_empty(temp.path()));
  EXPECT_TRUE(installer->installed().empty());
  EXPECT_EQ(restarter->restarts(), 0);
  // Nothing had been swapped, so there is nothing to put back; compare the failed restart, where
  // one roll-back is due.
  EXPECT_EQ(installer->roll_backs(), 0);
  // The offer survives the failure, so the user can try again without another check.
  EXPECT_TRUE(context->updates->found().has_value());
}

TEST_F(UpdatesInstallFakesTest, AFailedUnpackingRemovesTheStagingFolderAndKeepsTheUpdate) {
  archive->fail_with("No space left on device");
  const auto outcome = install();
  ASSERT_FALSE(outcome.ok());
  // The unpacker's reason gets a beginning that names the step, different from the one for a
  // package that cannot be installed.
  EXPECT_EQ(outcome.error().message,
            "Could not unpack the update package: No space left on device");
  EXPECT_TRUE(std::filesystem::is_empty(temp.path()));
  EXPECT_TRUE(installer->installed().empty());
  EXPECT_EQ(restarter->restarts(), 0);
  EXPECT_TRUE(context->updates->found().has_value());
  EXPECT_FALSE(context->updates->installing());
}

// The one failure here that comes after the swap: the new bundle is already in place, so it must
// be rolled back before the error is reported.
TEST_F(UpdatesInstallFakesTest, ARestartThatCannotStartTheNewProgramPutsThePreviousOneBack) {
  restarter->fail_with("cannot start /opt/tavrinel/tavrinel-helper: Permission denied");
  std::string error_output;
  const auto outcome = install(&error_output);
  ASSERT_FALSE(outcome.ok());
  const std::string text =
      "The new version could not be started, so the previous one was put back: cannot start "
      "/opt/tavrinel/tavrinel-helper: Permission denied";
  EXPECT_EQ(outcome.error().message, text);
  // An exact comparison: the text shown to the user is written once, as one line, and nothing
  // else.
  EXPECT_EQ(error_output, "update install failed: " + text + "\n");
  // The fake's list keeps the swap although it was undone; the roll-back is counted separately.
  EXPECT_EQ(installer->installed().size(), 1u);
  EXPECT_EQ(installer->roll_backs(), 1);
  EXPECT_TRUE(context->updates->found().has_value());
  EXPECT_FALSE(context->updates->installing());
}

TEST_F(UpdatesInstallFakesTest, AFolderThatIsNotAnInstallFolderIsRefusedBeforeAnyDownload) {
  const std::string refusal = "/home/u/.local/bin is not an install folder";
  installer->refuse_install_folder(refusal);
  std::string error_output;
  const auto outcome = install(&error_output);
  ASSERT_FALSE(outcome.ok());
  EXPECT_EQ(outcome.error().message, refusal);
  EXPECT_EQ(error_output, "update install failed: " + refusal + "\n");
  // The folder is checked first, so a refusal costs no download and no unpacking.
  EXPECT_EQ(http->requests(), 0);
  EXPECT_EQ(archive->archives(), 0);
  EXPECT_TRUE(context->updates->found().has_value());
  EXPECT_FALSE(context->updates->installing());
}

// The update row shows why the last installation failed: the reason stays while the same update
// is offered, and goes when the next installation starts or another update is offered.
TEST_F(UpdatesInstallFakesTest, TheReasonOfAFailedInstallationStaysUntilTheNextOneOrAnotherUpdate) {
  const std::string refusal = "/home/u/.local/bin is not an install folder";
  EXPECT_EQ(context->updates->install_error(), std::nullopt);
  installer->refuse_install_folder(refusal);
  ASSERT_FALSE(install().ok());
  EXPECT_EQ(context->updates->install_error(), refusal);
  // The same version offered again, as a repeated check would do: storing it must not wipe the
  // reason.
  offer("2.0.0", release_trusted_comment("2.0.0", "linux-x86_64"));
  EXPECT_EQ(context->updates->install_error(), refusal);

  // Lifts the refusal, so the next installation goes through and clears the reason.
  installer->refuse_install_folder(std::nullopt);
  ASSERT_TRUE(install().ok());
  EXPECT_EQ(context->updates->install_error(), std::nullopt);

  installer->refuse_install_folder(refusal);
  ASSERT_FALSE(install().ok());
  // Version 2.1.0 is another update, and the reason recorded for 2.0.0 would be wrong beside it.
  offer("2.1.0", release_trusted_comment("2.1.0", "linux-x86_64"));
  EXPECT_EQ(context->updates->install_error(), std::nullopt);
}

// All of these packages carry a good signature; the content of the signed comment and the offer
// decide. The comment must be exactly three fields: the program, a semantic version and the
// platform.
TEST_F(UpdatesInstallFakesTest, OnlyAPackageSignedForTheOfferedNewerVersionAndThisMachineInstalls) {
  struct Case {
    const char* name;
    std::string offered;
    std::string trusted_comment;
    std::string error;  // empty: installed
  };
  // The signed version is held against the offer first, 0.9.0 against 99.0.0, and then against the
  // running one: 1.0.0 matches its offer and still fails, being no newer. The tab in minisign's
  // own comment appears as \t in the error, so the text stays on one line.
  const std::vector<Case> cases = {
      {"signed for the offer", "2.0.0", "tavrinel-helper 2.0.0 linux-x86_64", ""},
      {"an older release replayed as a newer version", "99.0.0",
       "tavrinel-helper 0.9.0 linux-x86_64",
       "The update package is signed as version 0.9.0, but the feed offers version 99.0.0"},
      {"the running version again", "1.0.0", "tavrinel-helper 1.0.0 linux-x86_64",
       "The update package's version 1.0.0 is not newer than the running version 1.0.0"},
      {"the other architecture's package", "2.0.0", "tavrinel-helper 2.0.0 linux-aarch64",
       "The update package is signed for linux-aarch64, not for this machine (linux-x86_64)"},
      {"minisign's own comment", "2.0.0", "timestamp:1800000000\tfile:package.tar.gz",
       "The update signature's trusted comment names no release of this program: "
       "\"timestamp:1800000000\\tfile:package.tar.gz\""},
      {"another program", "2.0.0", "other-tool 2.0.0 linux-x86_64",
       "The update signature's trusted comment names no release of this program: \"other-tool "
       "2.0.0 linux-x86_64\""},
      {"a fourth field", "2.0.0", "tavrinel-helper 2.0.0 linux-x86_64 extra",
       "The update signature's trusted comment names no release of this program: "
       "\"tavrinel-helper 2.0.0 linux-x86_64 extra\""},
      {"no semantic version", "2.0.0", "tavrinel-helper 2.0 linux-x86_64",
       "The update signature's trusted comment names no release of this program: "
       "\"tavrinel-helper 2.0 linux-x86_64\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    offer(c.offered, c.trusted_comment);
    // The rows share the fakes and the first one installs, so the counts are compared with those
    // before the row and not with zero.
    const auto installs = installer->installed().size();
    const auto unpacked = archive->archives();

    const auto outcome = install();

    if (c.error.empty()) {
      ASSERT_TRUE(outcome.ok()) << outcome.error().message;
      EXPECT_EQ(installer->installed().size(), installs + 1);
      continue;
    }
    EXPECT_FALSE(outcome.ok());
    // An installation that went through by mistake reads as "installed", which no row expects, and
    // its missing error is not touched.
    EXPECT_EQ(outcome.ok() ? "installed" : outcome.error().message, c.error);
    // Nothing was unpacked or swapped, and the update is still offered.
    EXPECT_EQ(archive->archives(), unpacked);
    EXPECT_EQ(installer->installed().size(), installs);
    EXPECT_TRUE(context->updates->found().has_value());
  }
  EXPECT_TRUE(std::filesystem::is_empty(temp.path()));
}

TEST_F(UpdatesInstallFakesTest, ABadPublicKeySettingRefusesEveryPackage) {
  // Replaces the good key after the offer was signed. The key is read before anything is fetched,
  // so the sound package is not even requested.
  context->settings.public_key = "bm90IGEga2V5";
  const auto outcome = install();
  ASSERT_FALSE(outcome.ok());
  EXPECT_EQ(outcome.error().message, "The updater's public key is not a minisign public key");
  EXPECT_EQ(http->requests(), 0);
  EXPECT_EQ(archive->archives(), 0);
}

}  // namespace
}  // namespace tavrinel
