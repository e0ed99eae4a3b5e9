// The installation's steps after the signature check, on fakes of every layer: what an
// unpacking, swap or restart failure leaves behind.

#include <gtest/gtest.h>

#include "platform/archive/fake_archive_unpacker.h"
#include "platform/bundle_installer/fake_bundle_installer.h"
#include "platform/http/fake_http_client.h"
#include "platform/restarter/fake_restarter.h"
#include "src/updates.h"
#include "tests/e2e/temp_home.h"
#include "tests/updates/minisign_signer.h"

namespace tavrinel {
namespace {

constexpr const char* kPackageUrl = "https://tavrinel.test/package.tar.gz";

template <class T>
rt::Task<std::optional<T>> as_optional(rt::Task<T> task) {
  co_return co_await std::move(task);
}

class UpdatesInstallFakesTest : public ::testing::Test {
 protected:
  UpdatesInstallFakesTest() {
    const std::vector<std::uint8_t> package = {'p', 'a', 'c', 'k', 'a', 'g', 'e'};
    http->answer(kPackageUrl, 200, std::string(package.begin(), package.end()));
    context->updates = std::make_shared<Updates>();
    context->settings = updater_settings_for_this_system(signer.setting(), "1.0.0");
    context->services = {http, archive, installer, restarter};
    context->runtime = &runtime;
    UpdateRecord record;
    record.version = "2.0.0";
    record.url = kPackageUrl;
    record.signature = signer.sign(package, true);
    context->updates->set_found(record);
  }

  Result<void> install() { return *runtime.block_on(as_optional(install_stored_update(context))); }

  test::MinisignSigner signer;
  test::TempHome temp;
  std::shared_ptr<platform::FakeHttpClient> http = std::make_shared<platform::FakeHttpClient>();
  std::shared_ptr<platform::FakeArchiveUnpacker> archive =
      std::make_shared<platform::FakeArchiveUnpacker>(
          std::map<std::string, std::string>{{"tavrinel-helper/tavrinel-helper", "new"}});
  std::shared_ptr<platform::FakeBundleInstaller> installer =
      std::make_shared<platform::FakeBundleInstaller>(temp.path());
  std::shared_ptr<platform::FakeRestarter> restarter = std::make_shared<platform::FakeRestarter>();
  std::shared_ptr<UpdateContext> context = std::make_shared<UpdateContext>();
  rt::Runtime runtime;
};

TEST_F(UpdatesInstallFakesTest, AGoodPackageIsSwappedInAndTheHelperRestarts) {
  ASSERT_TRUE(install().ok());
  EXPECT_EQ(installer->installed(),
            std::vector<std::vector<std::string>>{{"tavrinel-helper/tavrinel-helper"}});
  EXPECT_EQ(restarter->restarts(), 1);
  EXPECT_FALSE(context->updates->installing());
}

TEST_F(UpdatesInstallFakesTest, AFailedUnpackingRemovesTheStagingFolderAndKeepsTheUpdate) {
  archive->fail_with("No space left on device");
  const auto outcome = install();
  ASSERT_FALSE(outcome.ok());
  EXPECT_EQ(outcome.error().message,
            "Could not unpack the update package: No space left on device");
  EXPECT_TRUE(std::filesystem::is_empty(temp.path()));
  EXPECT_TRUE(installer->installed().empty());
  EXPECT_EQ(restarter->restarts(), 0);
  EXPECT_TRUE(context->updates->found().has_value());
  EXPECT_FALSE(context->updates->installing());
}

TEST_F(UpdatesInstallFakesTest, ARestartThatCannotStartTheNewProgramIsAnError) {
  restarter->fail_with("cannot start /opt/tavrinel/tavrinel-helper: Permission denied");
  const auto outcome = install();
  ASSERT_FALSE(outcome.ok());
  EXPECT_EQ(outcome.error().message,
            "Could not restart the helper: cannot start /opt/tavrinel/tavrinel-helper: Permission "
            "denied");
  EXPECT_EQ(installer->installed().size(), 1u);
  EXPECT_FALSE(context->updates->installing());
}

TEST_F(UpdatesInstallFakesTest, ABadPublicKeySettingRefusesEveryPackage) {
  context->settings.public_key = "bm90IGEga2V5";
  const auto outcome = install();
  ASSERT_FALSE(outcome.ok());
  EXPECT_EQ(outcome.error().message, "The updater's public key is not a minisign public key");
  EXPECT_EQ(http->requests(), 0);
  EXPECT_EQ(archive->archives(), 0);
}

}  // namespace
}  // namespace tavrinel
