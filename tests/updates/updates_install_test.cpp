// Installation of a found update: the package from a real HTTPS server on 127.0.0.1, its
// minisign signature made by the minisign tool, unpacked by libarchive into a fake installer.

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "src/base64.h"
#include "tests/updates/update_fixture.h"

namespace tavrinel {
namespace {

using nlohmann::json;
using test::UpdateWorld;

// Paths are relative to the bundle's root. The package holds one file more than these two: the
// installer also reports tavrinel-helper.install, which comes from the packaging and not from this
// map.
const std::map<std::string, std::string> kBundle = {
    {"tavrinel-helper", "#!/bin/sh\necho new\n"},
    {"share/notes.txt", "version 2"},
};
// Compared as a whole vector, so the order counts: the paths stand sorted, each under the bundle's
// folder name.
const std::vector<std::string> kBundleFiles = {"tavrinel-helper/share/notes.txt",
                                               "tavrinel-helper/tavrinel-helper",
                                               "tavrinel-helper/tavrinel-helper.install"};

// Members are destroyed in reverse order, so the fixture lets go of its context before the runtime
// and the world it was made from. Keep that order when adding members.
class UpdatesInstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_UPDATE_WORLD(world);
    package = world.make_package(kBundle);
    world.write_file("package.tar.gz", package);
    world.set_routes({{"/package.tar.gz", {{"status", 200}, {"file", "package.tar.gz"}}}});
    context = world.make_context(runtime, world.ca_file());
  }

  // Builds an offer that differs from a good one just in what the caller passes. The signature
  // covers the package's bytes and not its address, so the same signature can be paired with any
  // path.
  UpdateRecord record(std::string signature, std::string path = "/package.tar.gz") const {
    UpdateRecord found;
    found.version = "2.0.0";
    found.current_version = "1.0.0";
    found.url = world.origin() + path;
    found.signature = std::move(signature);
    return found;
  }

  UpdateWorld world;
  rt::Runtime runtime;
  std::vector<std::uint8_t> package;
  std::shared_ptr<UpdateContext> context;
};

// The signature file's text with its trusted comment changed, as base64 again.
std::string with_other_trusted_comment(const std::string& signature) {
  const auto bytes = base64_decode(signature);
  std::string text(bytes->begin(), bytes->end());
  const std::string prefix = "\ntrusted comment: ";
  // The newline in the prefix matters: the file's first line starts with "untrusted comment: ",
  // which contains "trusted comment: " and would match first without it. The sum is the index of
  // the comment's first character, so "\ntrusted comment: abc" becomes "\ntrusted comment: xabc".
  // The package's own signature stays intact; what no longer fits is minisign's second signature,
  // which covers the trusted comment.
  const auto at = text.find(prefix) + prefix.size();
  text.insert(at, "x");
  return base64_encode(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

TEST_F(UpdatesInstallTest, OnlyAGoodlySignedPackageIsInstalledAndRestarts) {
  auto tampered = package;
  // Flips the lowest bit of the middle byte and keeps the size. The damage may break the gzip data
  // too, yet the cases expect the signature error, so verification has to come before unpacking.
  tampered[tampered.size() / 2] ^= 0x01;
  world.write_file("tampered.tar.gz", tampered);
  // Signed with the right key in its case below, so it passes verification and fails at the
  // unpacking step.
  const std::vector<std::uint8_t> not_an_archive = {'n', 'o', 't', ' ', 't', 'a', 'r'};
  world.write_file("garbage.tar.gz", not_an_archive);
  // /missing.tar.gz is left out on purpose, to get the server's 404. Nothing has to listen on port
  // 9: the redirect there must fail on its protocol, before a connection is tried.
  world.set_routes({
      {"/package.tar.gz", {{"status", 200}, {"file", "package.tar.gz"}}},
      {"/tampered.tar.gz", {{"status", 200}, {"file", "tampered.tar.gz"}}},
      {"/garbage.tar.gz", {{"status", 200}, {"file", "garbage.tar.gz"}}},
      {"/moved.tar.gz", {{"status", 302}, {"location", world.origin() + "/package.tar.gz"}}},
      {"/to-http.tar.gz", {{"status", 302}, {"location", "http://127.0.0.1:9/package.tar.gz"}}},
      {"/gone.tar.gz", {{"status", 410}}},
  });
  const auto prehashed = world.sign(package, world.key());
  // The last argument asks for minisign's legacy form, which signs the file itself; the prehashed
  // form signs its BLAKE2b hash. Both must be accepted.
  const auto legacy = world.sign(package, world.key(), true);

  struct Case {
    const char* name;
    UpdateRecord record;
    std::string error;  // empty: installed; a text ending in "…": its beginning
  };
  const std::vector<Case> cases = {
      {"prehashed ED signature", record(prehashed), ""},
      {"legacy Ed signature", record(legacy), ""},
      {"https redirect", record(prehashed, "/moved.tar.gz"), ""},
      {"404 package", record(prehashed, "/missing.tar.gz"),
       "`Download request failed with status: 404 Not Found`"},
      {"410 package", record(prehashed, "/gone.tar.gz"),
       "`Download request failed with status: 410 Gone`"},
      {"tampered package", record(prehashed, "/tampered.tar.gz"),
       "The signature verification failed"},
      {"tampered package, legacy", record(legacy, "/tampered.tar.gz"),
       "The signature verification failed"},
      {"another key", record(world.sign(package, world.other_key())),
       "The signature was created with a different key than the one provided"},
      {"changed trusted comment", record(with_other_trusted_comment(prehashed)),
       "The signature verification failed"},
      {"not a signature", record("bm90IGEgc2lnbmF0dXJl"),
       "The update signature is not a minisign signature"},
      {"signed, but not an archive",
       record(world.sign(not_an_archive, world.key()), "/garbage.tar.gz"),
       "Could not unpack the update package: …"},
      {"redirect to http", record(prehashed, "/to-http.tar.gz"),
       "Could not download the update package: Protocol \"http\" not supported or disabled in "
       "libcurl"},
  };
  // The cases share one context, installer and restarter, so the counts are read before each
  // install and compared as differences.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    context->updates->set_found(c.record);
    const auto installs = world.installer->installed().size();
    const auto restarts = world.restarter->restarts();

    const auto outcome = test::run_to_end(runtime, install_stored_update(context));

    // The flag must be cleared after success and failure alike. An install that finds it set
    // returns success without doing anything, so a flag left set would turn the following cases
    // into no-ops.
    EXPECT_FALSE(context->updates->installing());
    // The record stays stored even after a successful install.
    ASSERT_TRUE(context->updates->found().has_value());
    if (c.error.empty()) {
      ASSERT_TRUE(outcome.ok()) << outcome.error().message;
      ASSERT_EQ(world.installer->installed().size(), installs + 1);
      EXPECT_EQ(world.installer->installed().back(), kBundleFiles);
      EXPECT_EQ(world.restarter->restarts(), restarts + 1);
      continue;
    }
    ASSERT_FALSE(outcome.ok());
    if (c.error.ends_with("…")) {
      // The source is UTF-8, where "…" takes three bytes, hence the 3. The unpack case has 40
      // bytes, of which the first 37, up to and including the space after the colon, must match;
      // the rest is the unpacker's own wording.
      EXPECT_TRUE(outcome.error().message.starts_with(c.error.substr(0, c.error.size() - 3)))
          << outcome.error().message;
    } else {
      EXPECT_EQ(outcome.error().message, c.error);
    }
    EXPECT_EQ(world.installer->installed().size(), installs);
    EXPECT_EQ(world.restarter->restarts(), restarts);
    // The update is still offered.
    EXPECT_EQ(context->updates->found()->url, c.record.url);
  }
  // Every staging folder was removed, installed or not.
  EXPECT_TRUE(std::filesystem::is_empty(world.folder() / "scratch"));
}

TEST_F(UpdatesInstallTest, ThePackageRequestAsksForOctetsOverHttpsOnly) {
  context->updates->set_found(record(world.sign(package, world.key())));
  ASSERT_TRUE(test::run_to_end(runtime, install_stored_update(context)).ok());
  const auto requests = world.requests();
  ASSERT_EQ(requests.size(), 1u);
  // This is the one request the server saw, so the header belongs to the package download.
  EXPECT_EQ(requests[0]["headers"]["Accept"], "application/octet-stream");

  auto plain = record(world.sign(package, world.key()));
  // The signature is valid, so the scheme alone is wrong. The refusal quotes the address and comes
  // from the updater's own check, unlike the redirect case above, where libcurl rejects the
  // protocol.
  plain.url = "http://127.0.0.1:9/package.tar.gz";
  context->updates->set_found(plain);
  const auto outcome = test::run_to_end(runtime, install_stored_update(context));
  ASSERT_FALSE(outcome.ok());
  EXPECT_EQ(outcome.error().message,
            "The update package address must use https: http://127.0.0.1:9/package.tar.gz");
  EXPECT_EQ(world.requests().size(), 1u);
}

TEST_F(UpdatesInstallTest, NothingFoundMeansNoUpdateAvailable) {
  // SetUp stores no record, so the install must stop before any request.
  const auto outcome = test::run_to_end(runtime, install_stored_update(context));
  ASSERT_FALSE(outcome.ok());
  EXPECT_EQ(outcome.error().message, "No update available");
  EXPECT_FALSE(context->updates->installing());
  EXPECT_TRUE(world.requests().empty());
}

TEST_F(UpdatesInstallTest, PackagesLargerThanTheLimitAreRefused) {
  // One byte less than the package has, so the smallest possible excess is already refused. The
  // signature is good, which leaves the size as the sole reason.
  context->settings.limits.package_max_bytes = package.size() - 1;
  context->updates->set_found(record(world.sign(package, world.key())));
  const auto outcome = test::run_to_end(runtime, install_stored_update(context));
  ASSERT_FALSE(outcome.ok());
  EXPECT_TRUE(outcome.error().message.starts_with("Could not download the update package: "))
      << outcome.error().message;
  EXPECT_TRUE(world.installer->installed().empty());
}

TEST_F(UpdatesInstallTest, AFailedSwapNamesWhereTheOldBundleWasLeft) {
  context->updates->set_found(record(world.sign(package, world.key())));

  // Without a path in the failure the old bundle is back in its place, and the message says just
  // that the move failed.
  world.installer->fail_with(platform::ReplaceFailure{"busy", std::nullopt});
  auto outcome = test::run_to_end(runtime, install_stored_update(context));
  ASSERT_FALSE(outcome.ok());
  EXPECT_EQ(outcome.error().message, "Failed to move the new app into place");

  // With a path the old bundle could not be restored, so the message must tell the user where it
  // lies. The second attempt needs no new set_found: the record survives a failed install and the
  // flag is cleared.
  world.installer->fail_with(platform::ReplaceFailure{"busy", "/opt/.tavrinel.update-1/previous"});
  outcome = test::run_to_end(runtime, install_stored_update(context));
  ASSERT_FALSE(outcome.ok());
  EXPECT_EQ(outcome.error().message,
            "failed to install the update and to restore the previous app, which was left at "
            "/opt/.tavrinel.update-1/previous");
  EXPECT_FALSE(context->updates->installing());
  EXPECT_EQ(world.restarter->restarts(), 0);
}

TEST_F(UpdatesInstallTest, TwoInstallsAtOnceInstallOnce) {
  // The delay keeps the first download open long enough for the second install to start while it
  // runs.
  world.set_routes(
      {{"/package.tar.gz", {{"status", 200}, {"file", "package.tar.gz"}, {"delay", 1}}}});
  context->updates->set_found(record(world.sign(package, world.key())));

  // run_to_end blocks its caller, so the first install needs a thread of its own.
  auto first = std::async(std::launch::async, [&] {
    return test::run_to_end(runtime, install_stored_update(context));
  });
  // The deadline turns an install that never starts into a failed assertion instead of a test that
  // hangs.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!context->updates->installing() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // If this returns early, the destructor of a future from std::async still waits for its thread,
  // so the captured references stay valid.
  ASSERT_TRUE(context->updates->installing());

  // The second call reports success at once and leaves the work to the first. The installer is
  // still empty afterwards, which shows that it neither installed nor waited.
  const auto second = test::run_to_end(runtime, install_stored_update(context));
  EXPECT_TRUE(second.ok());
  EXPECT_TRUE(world.installer->installed().empty());

  // get() waits for the first install, so the counts below are final: one download, one install,
  // one restart.
  const auto first_outcome = first.get();
  ASSERT_TRUE(first_outcome.ok()) << first_outcome.error().message;
  EXPECT_EQ(world.installer->installed().size(), 1u);
  EXPECT_EQ(world.restarter->restarts(), 1);
  EXPECT_EQ(world.requests().size(), 1u);
  EXPECT_FALSE(context->updates->installing());
}

}  // namespace
}  // namespace tavrinel
