#include "src/identity.h"

#include "platform/key_store/fake_key_store.h"
#include "src/app_names.h"
#include "tests/pairing_test_dir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <optional>
#include <thread>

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
  std::string_view said{};  // the line that says a change of identity, if any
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
      *load_identity_secret(data(), c.store == StoreKind::kNone ? nullptr : &store);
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

  if (!c.said.empty()) {
    EXPECT_EQ(err, std::string(c.said) + "\n");
  } else if (c.file_holds_secret) {
    EXPECT_EQ(err, std::string(kKeyStoreUnavailableLine) + key_file().string() + "\n");
    const std::string text = read_text(key_file());
    EXPECT_EQ(std::vector<std::uint8_t>(text.begin(), text.end()), secret_bytes);
    EXPECT_EQ(std::filesystem::status(key_file()).permissions(),
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  } else {
    EXPECT_EQ(err, c.said.empty() ? "" : std::string(c.said) + "\n");
    EXPECT_FALSE(std::filesystem::exists(key_file()));
  }

  EXPECT_FALSE(std::filesystem::exists(data() / "identity.key.tmp"));

  // The next start finds the same secret where this one left it, and no change to say.
  ::testing::internal::CaptureStderr();
  const Secret32 again =
      *load_identity_secret(data(), c.store == StoreKind::kNone ? nullptr : &store);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.said.empty() ? err : "");
  EXPECT_EQ(bytes_of(again), secret_bytes);
}

INSTANTIATE_TEST_SUITE_P(
    Table, IdentityTest,
    ::testing::Values(Case{"item and file: the item wins, the file goes, and the change of "
                           "identity is said",
                           StoreKind::kWorking, 32, 32, Source::kItem, true, false, kOtherKeyLine},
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
  const Secret32 secret = *load_identity_secret(data, &store);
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
  const Secret32 secret = *load_identity_secret(data, &store);
  ::testing::internal::GetCapturedStderr();
  EXPECT_FALSE(fifo.finish()) << "the load waited on the FIFO";
  EXPECT_TRUE(std::filesystem::is_regular_file(data / "identity.key"));
  const std::string text = read_text(data / "identity.key");
  EXPECT_EQ(std::vector<std::uint8_t>(text.begin(), text.end()), bytes_of(secret));
}

TEST(IdentityKeyPairAtStart, ThePublicKeyStaysTheSameFromOneStartToTheNext) {
  TestDir dir;
  FakeKeyStore store;
  const IdentityKeyPair first = *load_identity_key(dir.path() / "data", &store);
  const IdentityKeyPair second = *load_identity_key(dir.path() / "data", &store);
  EXPECT_EQ(first.public_key, second.public_key);
  EXPECT_EQ(store.item(kService, kAccount), bytes_of(second.secret));
}

// Once the key store holds the identity, no start makes another one: a store that cannot be
// reached or read (gone, silent, locked with its prompt refused) leaves the key unknown for that
// attempt, and no key file appears.
TEST(IdentityInTheKeyring, AStoreThatCannotBeReachedMakesNoNewKey) {
  struct Away {
    const char* what;
    FakeKeyStore::Fault fault;
    int prompts;  // the keyring's unlock prompts asked for
  };
  for (const Away& away : {Away{"gone", FakeKeyStore::Fault::kUnavailable, 0},
                           Away{"refuses to read", FakeKeyStore::Fault::kReadFails, 0},
                           Away{"locked, prompt refused", FakeKeyStore::Fault::kLocked, 1}}) {
    SCOPED_TRACE(away.what);
    TestDir dir;
    const auto data = dir.path() / "data";
    FakeKeyStore store;
    const auto first = try_load_identity_secret(data, &store, true);
    ASSERT_TRUE(first);
    EXPECT_TRUE(std::filesystem::exists(data / kKeyringMarkerFileName));
    EXPECT_EQ(read_text(data / kKeyringMarkerFileName).find('\0'), std::string::npos);

    store.set_fault(away.fault);
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(try_load_identity_secret(data, &store, true));
    EXPECT_FALSE(try_load_identity_secret(data, nullptr, true));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_FALSE(std::filesystem::exists(data / kIdentityKeyFileName));
    EXPECT_EQ(store.item(kService, kAccount), bytes_of(*first));
    EXPECT_EQ(store.prompts(), away.prompts);

    // Without leave to prompt, a locked keyring is not asked.
    EXPECT_FALSE(try_load_identity_secret(data, &store, false));
    EXPECT_EQ(store.prompts(), away.prompts);

    store.set_fault(FakeKeyStore::Fault::kNone);
    const auto back = try_load_identity_secret(data, &store, false);
    ASSERT_TRUE(back);
    EXPECT_EQ(bytes_of(*back), bytes_of(*first));
  }
}

// A locked keyring holding the key is unlocked through its prompt when one is allowed.
TEST(IdentityInTheKeyring, ALockedKeyringIsUnlockedByItsPrompt) {
  TestDir dir;
  const auto data = dir.path() / "data";
  FakeKeyStore store;
  const auto first = try_load_identity_secret(data, &store, true);
  ASSERT_TRUE(first);
  store.set_fault(FakeKeyStore::Fault::kLocked);
  store.set_prompt_unlocks(true);
  const auto read = try_load_identity_secret(data, &store, true);
  ASSERT_TRUE(read);
  EXPECT_EQ(bytes_of(*read), bytes_of(*first));
  EXPECT_EQ(store.prompts(), 1);
}

// A locked keyring with no key counts as absent for storing: no prompt, the key stays in the file
// and moves into the keyring at a later start where it is open.
TEST(IdentityInTheKeyring, ALockedKeyringWithoutTheKeyIsNeverAskedToStoreIt) {
  TestDir dir;
  const auto data = dir.path() / "data";
  FakeKeyStore store;
  store.set_fault(FakeKeyStore::Fault::kLocked);
  ::testing::internal::CaptureStderr();
  const auto first = try_load_identity_secret(data, &store, true);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            std::string(kKeyStoreUnavailableLine) + (data / kIdentityKeyFileName).string() + "\n");
  ASSERT_TRUE(first);
  EXPECT_EQ(store.prompts(), 0);
  EXPECT_EQ(store.writes(), 0);
  EXPECT_FALSE(std::filesystem::exists(data / kKeyringMarkerFileName));

  store.set_fault(FakeKeyStore::Fault::kNone);
  const auto moved = try_load_identity_secret(data, &store, true);
  ASSERT_TRUE(moved);
  EXPECT_EQ(bytes_of(*moved), bytes_of(*first));
  EXPECT_EQ(store.item(kService, kAccount), bytes_of(*first));
  EXPECT_FALSE(std::filesystem::exists(data / kIdentityKeyFileName));
  EXPECT_TRUE(std::filesystem::exists(data / kKeyringMarkerFileName));
}

// The keyring answers that it holds no key: whoever removed it wants a new identity.
TEST(IdentityInTheKeyring, AKeyRemovedFromTheKeyringGivesANewIdentity) {
  TestDir dir;
  const auto data = dir.path() / "data";
  FakeKeyStore first_store;
  const auto first = try_load_identity_secret(data, &first_store, true);
  ASSERT_TRUE(first);
  FakeKeyStore emptied;
  ::testing::internal::CaptureStderr();
  const auto fresh = try_load_identity_secret(data, &emptied, true);
  // Every phone paired before is refused from now on: said in one line.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), std::string(kKeyringLostKeyLine) + "\n");
  ASSERT_TRUE(fresh);
  EXPECT_NE(bytes_of(*fresh), bytes_of(*first));
  EXPECT_EQ(emptied.item(kService, kAccount), bytes_of(*fresh));
  EXPECT_TRUE(std::filesystem::exists(data / kKeyringMarkerFileName));

  // An item of another length is no key either; a key file left beside the marker is taken,
  // and since it is not the identity that the marker names, the change is said.
  FakeKeyStore wrong_length;
  wrong_length.set_item(kService, kAccount, std::vector<std::uint8_t>(16, 1));
  testing::write_text(data / kIdentityKeyFileName, std::string(32, '\x21'));
  ::testing::internal::CaptureStderr();
  const IdentityAttempt kept = attempt_identity(data, &wrong_length, true);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), std::string(kOtherKeyLine) + "\n");
  ASSERT_TRUE(kept.secret);
  EXPECT_EQ(bytes_of(*kept.secret), std::vector<std::uint8_t>(32, 0x21));
  EXPECT_EQ(kept.origin, IdentityOrigin::kChanged);
}

// Two keyrings answer in turn, the first with the key and the second without: each start where
// the identity changes says so in one line, whichever keyring answers; a start with the same
// identity says nothing.
TEST(IdentityInTheKeyring, EachChangeOfIdentityIsSaid) {
  TestDir dir;
  const auto data = dir.path() / "data";
  FakeKeyStore first;
  FakeKeyStore second;
  ASSERT_EQ(load_identity(data, &first)->origin, IdentityOrigin::kMadeAfresh);
  struct Start {
    const char* what;
    FakeKeyStore* store;
    IdentityOrigin origin;
    std::string_view said;
  };
  for (const Start& start :
       {Start{"second", &second, IdentityOrigin::kChanged, kKeyringLostKeyLine},
        Start{"first", &first, IdentityOrigin::kChanged, kOtherKeyLine},
        Start{"second again", &second, IdentityOrigin::kChanged, kOtherKeyLine},
        Start{"second once more", &second, IdentityOrigin::kKept, ""}}) {
    SCOPED_TRACE(start.what);
    ::testing::internal::CaptureStderr();
    const LoadedIdentity loaded = *load_identity(data, start.store);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              start.said.empty() ? "" : std::string(start.said) + "\n");
    EXPECT_EQ(loaded.origin, start.origin);
    EXPECT_EQ(start.store->item(kService, kAccount), bytes_of(loaded.secret));
  }
  EXPECT_NE(first.item(kService, kAccount), second.item(kService, kAccount));
}

// Until the keyring's unlock prompt has been asked for, within a limit a loaded machine meets.
void wait_for_a_prompt(const FakeKeyStore& store) {
  const auto asked_by = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (store.prompts() == 0 && std::chrono::steady_clock::now() < asked_by) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// Each line of the wait says why it waits, once, and again when that changes: the keyring away,
// then back but locked with its unlock refused. Removing the marker, as the lines advise, ends
// the wait at once with a new identity, which is said.
TEST(IdentityInTheKeyring, TheWaitSaysWhyAndEndsAtOnceWhenTheMarkerGoes) {
  TestDir dir;
  const auto data = dir.path() / "data";
  const std::string marker = (data / kKeyringMarkerFileName).string();
  FakeKeyStore store;
  const auto first = try_load_identity_secret(data, &store, true);
  ASSERT_TRUE(first);
  store.set_fault(FakeKeyStore::Fault::kUnavailable);

  ::testing::internal::CaptureStderr();
  // A retry period far longer than the test: only the keyring's changes and the marker end it.
  auto loading = std::async(std::launch::async,
                            [&] { return load_identity(data, &store, std::chrono::hours(1)); });
  EXPECT_EQ(loading.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  store.set_owner(":1.42");
  store.set_fault(FakeKeyStore::Fault::kLocked);
  // The locked keyring's prompt, refused: asked once the new owner is seen.
  wait_for_a_prompt(store);
  EXPECT_EQ(loading.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  ASSERT_TRUE(std::filesystem::remove(data / kKeyringMarkerFileName));
  // A load that missed the removal would wait its hour: a new owner ends it when the test fails.
  struct EndsTheWait {
    FakeKeyStore& store;
    ~EndsTheWait() { store.set_owner(":1.99"); }
  } ends_the_wait{store};
  ASSERT_EQ(loading.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  const LoadedIdentity loaded = *loading.get();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            std::string(kKeyringUnreachableLine) + marker + ")\n" +
                std::string(kKeyringLockedLine) + marker + ")\n" +
                std::string(kKeyStoreUnavailableLine) + (data / kIdentityKeyFileName).string() +
                "\n" + std::string(kMarkerRemovedLine) + "\n");
  EXPECT_EQ(loaded.origin, IdentityOrigin::kChanged);
  EXPECT_NE(bytes_of(loaded.secret), bytes_of(*first));
  EXPECT_EQ(store.item(kService, kAccount), bytes_of(*first)) << "the locked key was written over";
  EXPECT_EQ(store.prompts(), 1);
}

// A quit takes the keyring's unlock prompt back, or keeps it from showing: that is no refusal,
// so nothing says the keyring stays locked; the load ends with nothing, makes and writes
// nothing, whether it was waiting already or not.
TEST(IdentityInTheKeyring, AQuitEndsTheLoadWithoutAWord) {
  TestDir dir;
  const auto data = dir.path() / "data";
  const std::string marker = (data / kKeyringMarkerFileName).string();
  FakeKeyStore store;
  const auto first = try_load_identity_secret(data, &store, true);
  ASSERT_TRUE(first);

  store.set_fault(FakeKeyStore::Fault::kQuitting);
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(load_identity(data, &store, std::chrono::hours(1)));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");

  // Waiting for a keyring whose unlock was refused, then a quit.
  store.set_fault(FakeKeyStore::Fault::kLocked);
  ::testing::internal::CaptureStderr();
  auto loading = std::async(std::launch::async,
                            [&] { return load_identity(data, &store, std::chrono::hours(1)); });
  wait_for_a_prompt(store);
  store.set_fault(FakeKeyStore::Fault::kQuitting);
  ASSERT_EQ(loading.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_FALSE(loading.get());
  const std::string said = ::testing::internal::GetCapturedStderr();
  // The refusal before the quit is said, once; the quit adds nothing.
  EXPECT_EQ(said, std::string(kKeyringLockedLine) + marker + ")\n");
  EXPECT_EQ(store.item(kService, kAccount), bytes_of(*first));
  EXPECT_EQ(store.writes(), 1);
  EXPECT_FALSE(std::filesystem::exists(data / kIdentityKeyFileName));
}

// The load waits while the keyring is away, says so once, and takes the key as soon as the
// keyring's name gets an owner again.
TEST(IdentityInTheKeyring, TheLoadWaitsForTheKeyringAndTakesItsKeyWhenItComesBack) {
  TestDir dir;
  const auto data = dir.path() / "data";
  FakeKeyStore store;
  const auto first = try_load_identity_secret(data, &store, true);
  ASSERT_TRUE(first);
  store.set_fault(FakeKeyStore::Fault::kUnavailable);

  ::testing::internal::CaptureStderr();
  // A retry period far longer than the test: only the keyring's return ends the wait.
  auto loading = std::async(std::launch::async, [&] {
    return load_identity_secret(data, &store, std::chrono::hours(1));
  });
  EXPECT_EQ(loading.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  store.set_owner(":1.42");
  store.set_fault(FakeKeyStore::Fault::kNone);
  ASSERT_EQ(loading.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  const Secret32 secret = *loading.get();
  EXPECT_EQ(
      ::testing::internal::GetCapturedStderr(),
      std::string(kKeyringUnreachableLine) + (data / kKeyringMarkerFileName).string() + ")\n");
  EXPECT_EQ(bytes_of(secret), bytes_of(*first));
  EXPECT_FALSE(std::filesystem::exists(data / kIdentityKeyFileName));
}

}  // namespace
}  // namespace tavrinel
