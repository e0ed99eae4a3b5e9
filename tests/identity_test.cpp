#include "src/identity.h"

#include "platform/key_store/fake_key_store.h"
#include "src/app_names.h"
#include "tests/pairing_test_dir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <optional>

namespace tavrinel {
namespace {

using platform::FakeKeyStore;
using testing::read_text;
using testing::TestDir;

const std::string kService(kBundleIdentifier);
const std::string kAccount(kIdentityAccount);

std::vector<std::uint8_t> filled(std::size_t size, std::uint8_t value) {
  return std::vector<std::uint8_t>(size, value);
}

std::vector<std::uint8_t> bytes_of(const Secret32& secret) {
  return {secret.span().begin(), secret.span().end()};
}

enum class Source { kItem, kFile, kFresh };
enum class StoreKind { kWorking, kUnavailable, kReadFails, kWriteFails, kNone };

struct Case {
  const char* what;
  StoreKind store;
  std::optional<std::size_t> item_size;  // nullopt: no item
  std::optional<std::size_t> file_size;  // nullopt: no key file
  Source source;
  bool store_holds_secret;  // after the call the item holds the secret
  bool file_holds_secret;   // after the call the key file holds the secret (else it is gone)
};

constexpr std::uint8_t kItemByte = 0xA1;
constexpr std::uint8_t kFileByte = 0xF1;

class IdentityTest : public ::testing::TestWithParam<Case> {
 protected:
  std::filesystem::path data() const { return dir_.path() / "data" / "app"; }
  std::filesystem::path key_file() const { return data() / "identity.key"; }

  TestDir dir_;
};

TEST_P(IdentityTest, SourcesAndFallbacks) {
  const Case& c = GetParam();
  SCOPED_TRACE(c.what);
  FakeKeyStore store;
  if (c.item_size) {
    store.set_item(kService, kAccount, filled(*c.item_size, kItemByte));
  }
  if (c.file_size) {
    testing::write_text(key_file(), std::string(*c.file_size, static_cast<char>(kFileByte)));
  }
  // What a save killed half-way leaves: never read, and gone afterwards.
  testing::write_text(data() / "identity.key.tmp", std::string(32, static_cast<char>(kItemByte)));
  switch (c.store) {
    case StoreKind::kUnavailable:
      store.set_fault(FakeKeyStore::Fault::kUnavailable);
      break;
    case StoreKind::kReadFails:
      store.set_fault(FakeKeyStore::Fault::kReadFails);
      break;
    case StoreKind::kWriteFails:
      store.set_fault(FakeKeyStore::Fault::kWriteFails);
      break;
    default:
      break;
  }
  const auto item_before = store.item(kService, kAccount);

  ::testing::internal::CaptureStderr();
  const Secret32 secret =
      load_identity_secret(data(), c.store == StoreKind::kNone ? nullptr : &store);
  const std::string err = ::testing::internal::GetCapturedStderr();
  const auto secret_bytes = bytes_of(secret);

  switch (c.source) {
    case Source::kItem:
      EXPECT_EQ(secret_bytes, filled(32, kItemByte));
      break;
    case Source::kFile:
      EXPECT_EQ(secret_bytes, filled(32, kFileByte));
      break;
    case Source::kFresh:
      EXPECT_NE(secret_bytes, filled(32, kItemByte));
      EXPECT_NE(secret_bytes, filled(32, kFileByte));
      EXPECT_NE(secret_bytes, filled(32, 0));
      break;
  }

  if (c.store_holds_secret) {
    EXPECT_EQ(store.item(kService, kAccount), secret_bytes);
  } else {
    EXPECT_EQ(store.item(kService, kAccount), item_before) << "the stored item was changed";
  }

  if (c.file_holds_secret) {
    EXPECT_EQ(err, std::string(kKeyStoreUnavailableLine) + key_file().string() + "\n");
    const std::string text = read_text(key_file());
    EXPECT_EQ(std::vector<std::uint8_t>(text.begin(), text.end()), secret_bytes);
    EXPECT_EQ(std::filesystem::status(key_file()).permissions(),
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  } else {
    EXPECT_EQ(err, "");
    EXPECT_FALSE(std::filesystem::exists(key_file()));
  }

  EXPECT_FALSE(std::filesystem::exists(data() / "identity.key.tmp"));

  // The next start finds the same secret where this one left it.
  ::testing::internal::CaptureStderr();
  const Secret32 again =
      load_identity_secret(data(), c.store == StoreKind::kNone ? nullptr : &store);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), err);
  EXPECT_EQ(bytes_of(again), secret_bytes);
}

INSTANTIATE_TEST_SUITE_P(
    Table, IdentityTest,
    ::testing::Values(Case{"item and file: the item wins, the file goes", StoreKind::kWorking, 32,
                           32, Source::kItem, true, false},
                      Case{"no item, 32-byte file: migrated", StoreKind::kWorking, std::nullopt, 32,
                           Source::kFile, true, false},
                      Case{"no item, 31-byte file", StoreKind::kWorking, std::nullopt, 31,
                           Source::kFresh, true, false},
                      Case{"no item, 33-byte file", StoreKind::kWorking, std::nullopt, 33,
                           Source::kFresh, true, false},
                      Case{"no item, 1 MiB file", StoreKind::kWorking, std::nullopt, 1 << 20,
                           Source::kFresh, true, false},
                      Case{"16-byte item, 32-byte file", StoreKind::kWorking, 16, 32, Source::kFile,
                           true, false},
                      Case{"16-byte item, no file", StoreKind::kWorking, 16, std::nullopt,
                           Source::kFresh, true, false},
                      Case{"first start", StoreKind::kWorking, std::nullopt, std::nullopt,
                           Source::kFresh, true, false},
                      Case{"no store answers", StoreKind::kUnavailable, std::nullopt, std::nullopt,
                           Source::kFresh, false, true},
                      Case{"no store on this machine, 32-byte file", StoreKind::kNone, std::nullopt,
                           32, Source::kFile, false, true},
                      Case{"store refuses writes, 32-byte file", StoreKind::kWriteFails,
                           std::nullopt, 32, Source::kFile, false, true},
                      Case{"store refuses writes, no file", StoreKind::kWriteFails, std::nullopt,
                           std::nullopt, Source::kFresh, false, true},
                      Case{"read fails: the stored item is kept, the file's secret used",
                           StoreKind::kReadFails, 32, 32, Source::kFile, false, true},
                      Case{"read fails without a file: a new key, the stored item kept",
                           StoreKind::kReadFails, 32, std::nullopt, Source::kFresh, false, true}),
    [](const auto& info) { return "case" + std::to_string(info.index); });

TEST(IdentityKeyFile, IsPrivateWhateverTheMaskAndALinkIsNeitherReadNorFollowed) {
  TestDir dir;
  const auto data = dir.path() / "data";
  std::filesystem::create_directories(data);
  const auto target = dir.path() / "planted";
  testing::write_text(target, std::string(32, 'p'));
  std::filesystem::create_symlink(target, data / "identity.key");

  FakeKeyStore store;
  store.set_fault(FakeKeyStore::Fault::kUnavailable);
  const mode_t old_mask = ::umask(0277);
  ::testing::internal::CaptureStderr();
  const Secret32 secret = load_identity_secret(data, &store);
  ::testing::internal::GetCapturedStderr();
  ::umask(old_mask);

  EXPECT_NE(bytes_of(secret), filled(32, 'p'));
  EXPECT_EQ(read_text(target), std::string(32, 'p'));
  EXPECT_FALSE(std::filesystem::is_symlink(data / "identity.key"));
  struct stat info {};
  ASSERT_EQ(::stat((data / "identity.key").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0600u);
}

// A failed write of the key file is said: the next start will not find this identity.
TEST(IdentityKeyFile, AFailedWriteIsOneMoreLineOnStandardError) {
  TestDir dir;
  const auto data = dir.path() / "data";
  testing::write_text(data, "a file where the folder should be");
  FakeKeyStore store;
  store.set_fault(FakeKeyStore::Fault::kUnavailable);
  ::testing::internal::CaptureStderr();
  (void)load_identity_secret(data, &store);
  const std::string err = ::testing::internal::GetCapturedStderr();
  const std::string first_line =
      std::string(kKeyStoreUnavailableLine) + (data / "identity.key").string() + "\n";
  ASSERT_TRUE(err.starts_with(first_line)) << err;
  const std::string second_line = err.substr(first_line.size());
  EXPECT_TRUE(second_line.starts_with(kKeyFileNotSavedLine)) << err;
  EXPECT_NE(second_line.find("identity.key.tmp: Not a directory"), std::string::npos) << err;
  EXPECT_EQ(std::count(second_line.begin(), second_line.end(), '\n'), 1) << err;
}

// A FIFO at the key file's path is not waited on; the key file written replaces it.
TEST(IdentityKeyFile, AFifoAtThePathIsNotWaitedOn) {
  TestDir dir;
  const auto data = dir.path() / "data";
  testing::FifoAtPath fifo(data / "identity.key");
  FakeKeyStore store;
  store.set_fault(FakeKeyStore::Fault::kUnavailable);
  ::testing::internal::CaptureStderr();
  const Secret32 secret = load_identity_secret(data, &store);
  ::testing::internal::GetCapturedStderr();
  EXPECT_FALSE(fifo.finish()) << "the load waited on the FIFO";
  EXPECT_TRUE(std::filesystem::is_regular_file(data / "identity.key"));
  const std::string text = read_text(data / "identity.key");
  EXPECT_EQ(std::vector<std::uint8_t>(text.begin(), text.end()), bytes_of(secret));
}

TEST(IdentityKeyPairAtStart, ThePublicKeyStaysTheSameFromOneStartToTheNext) {
  TestDir dir;
  FakeKeyStore store;
  const IdentityKeyPair first = load_identity_key(dir.path() / "data", &store);
  const IdentityKeyPair second = load_identity_key(dir.path() / "data", &store);
  EXPECT_EQ(first.public_key, second.public_key);
  EXPECT_EQ(store.item(kService, kAccount), bytes_of(second.secret));
}

}  // namespace
}  // namespace tavrinel
