// The Secret Service key store against a real gnome-keyring. The outer test starts a private
// D-Bus session (dbus-run-session) running this same program; inside it, the program starts its
// own gnome-keyring-daemon with a known password, runs the checks and stops the daemon. The
// user's own session bus and keyrings are never reached: the private bus is the only one the
// inner run knows, and HOME and the XDG folders point into a temporary folder.

#include "platform/key_store/key_store.h"
#include "src/app_names.h"
#include "src/identity.h"
#include "testing/test_dirs.h"
#include "tests/pairing_test_dir.h"

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <libsecret/secret.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <thread>

extern char** environ;

namespace tavrinel::platform {
namespace {

constexpr const char* kInsideVariable = "TAVRINEL_KEY_STORE_PRIVATE_SESSION";
constexpr const char* kDbusRunSession = "/usr/bin/dbus-run-session";
constexpr const char* kKeyringDaemon = "/usr/bin/gnome-keyring-daemon";
constexpr const char* kPython = "/usr/bin/python3";
constexpr int kDaemonCannotStart = 77;

bool executable(const char* path) {
  return ::access(path, X_OK) == 0;
}

std::vector<std::uint8_t> bytes(std::size_t size, std::uint8_t value) {
  return std::vector<std::uint8_t>(size, value);
}

std::vector<std::uint8_t> copy_of(const SecretBuffer& buffer) {
  return {buffer.bytes().begin(), buffer.bytes().end()};
}

pid_t spawn(std::vector<std::string> args, posix_spawn_file_actions_t* actions = nullptr) {
  std::vector<char*> argv;
  for (auto& arg : args) {
    argv.push_back(arg.data());
  }
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (::posix_spawn(&pid, argv[0], actions, nullptr, argv.data(), environ) != 0) {
    return -1;
  }
  return pid;
}

int wait_for(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Whether a Secret Service owns its name on the session bus (asked without starting one).
bool secret_service_on_bus() {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus == nullptr) {
    g_clear_error(&error);
    return false;
  }
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
      g_variant_new("(s)", "org.freedesktop.secrets"), G_VARIANT_TYPE("(b)"),
      G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
  g_object_unref(bus);
  if (reply == nullptr) {
    g_clear_error(&error);
    return false;
  }
  gboolean owned = FALSE;
  g_variant_get(reply, "(b)", &owned);
  g_variant_unref(reply);
  return owned;
}

// Locks the keyring behind the "default" alias, as a user or a screen lock would.
bool lock_default_collection() {
  GError* error = nullptr;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
  if (service == nullptr) {
    g_clear_error(&error);
    return false;
  }
  SecretCollection* collection = secret_collection_for_alias_sync(
      service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error);
  bool locked = false;
  if (collection != nullptr) {
    GList* objects = g_list_append(nullptr, collection);
    GList* done = nullptr;
    locked = secret_service_lock_sync(service, objects, nullptr, &done, &error) > 0;
    g_list_free(objects);
    g_list_free_full(done, g_object_unref);
    g_object_unref(collection);
  }
  g_clear_error(&error);
  g_object_unref(service);
  return locked;
}

// The items of a service and account, locked or not, counted without unlocking anything.
std::size_t items_for(std::string_view service_name, std::string_view account) {
  GError* error = nullptr;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
  if (service == nullptr) {
    g_clear_error(&error);
    return 0;
  }
  const SecretSchema schema = {"org.freedesktop.Secret.Generic",
                               SECRET_SCHEMA_DONT_MATCH_NAME,
                               {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
                               0,
                               nullptr,
                               nullptr,
                               nullptr,
                               nullptr,
                               nullptr,
                               nullptr,
                               nullptr};
  const std::string service_text(service_name);
  const std::string account_text(account);
  GHashTable* attributes = g_hash_table_new(g_str_hash, g_str_equal);
  g_hash_table_insert(attributes, const_cast<char*>("service"),
                      const_cast<char*>(service_text.c_str()));
  g_hash_table_insert(attributes, const_cast<char*>("account"),
                      const_cast<char*>(account_text.c_str()));
  GList* items =
      secret_service_search_sync(service, &schema, attributes, SECRET_SEARCH_ALL, nullptr, &error);
  const std::size_t count = g_list_length(items);
  g_list_free_full(items, g_object_unref);
  g_hash_table_unref(attributes);
  g_clear_error(&error);
  g_object_unref(service);
  return count;
}

std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The password prompts of the keyring, played by a test prompter that records each call and
// refuses every prompt as a user's Cancel does. Started before the daemon, which finds it by the
// name in GNOME_KEYRING_TEST_PROMPTER.
class Prompter {
 public:
  explicit Prompter(std::filesystem::path folder) : folder_(std::move(folder)) {
    std::filesystem::create_directories(folder_);
    ::setenv("GNOME_KEYRING_TEST_PROMPTER", kPrompterName, 1);
    pid_ =
        spawn({kPython, (test::source_dir() / "tests/platform/fake_keyring_prompter.py").string(),
               folder_.string(), kPrompterName});
    for (int tries = 0; pid_ > 0 && tries < 1000; ++tries) {
      if (std::filesystem::exists(folder_ / "ready")) {
        ready_ = true;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  ~Prompter() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      wait_for(pid_);
    }
  }
  bool ready() const { return ready_; }
  // The calls the daemon made, one method name a line.
  std::string calls() const { return read_text(folder_ / "calls"); }

 private:
  static constexpr const char* kPrompterName = "com.example.TavrinelTestPrompter";
  std::filesystem::path folder_;
  pid_t pid_ = -1;
  bool ready_ = false;
};

// gnome-keyring-daemon in the foreground: with its login keyring created and unlocked with a
// password (the default keyring), or with no keyring at all, as on a desktop where none was
// ever made.
class KeyringDaemon {
 public:
  enum class Keyring { kLogin, kNone };

  explicit KeyringDaemon(Keyring keyring) {
    if (keyring == Keyring::kNone) {
      pid_ = spawn({kKeyringDaemon, "--foreground", "--components=secrets"});
    } else {
      int input[2];
      if (::pipe(input) != 0) {
        return;
      }
      posix_spawn_file_actions_t actions;
      posix_spawn_file_actions_init(&actions);
      posix_spawn_file_actions_adddup2(&actions, input[0], STDIN_FILENO);
      posix_spawn_file_actions_addclose(&actions, input[1]);
      pid_ = spawn({kKeyringDaemon, "--foreground", "--unlock", "--components=secrets"}, &actions);
      posix_spawn_file_actions_destroy(&actions);
      ::close(input[0]);
      (void)!::write(input[1], "test-password", 13);
      ::close(input[1]);
    }
    // Wait for its name on the bus; a daemon that ended or never answers cannot start here.
    for (int tries = 0; pid_ > 0 && tries < 1000; ++tries) {
      if (secret_service_on_bus()) {
        ready_ = true;
        return;
      }
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  ~KeyringDaemon() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      wait_for(pid_);
    }
  }
  bool ready() const { return ready_; }

 private:
  pid_t pid_ = -1;
  bool ready_ = false;
};

// Ends the inner run as "cannot start here" when the daemon or the prompter did not come up.
void require_started(bool started, const char* what) {
  if (!started) {
    std::fprintf(stderr, "%s did not start in the private session\n", what);
    std::fflush(stderr);
    ::_exit(kDaemonCannotStart);
  }
}

// Runs inside the private session only (see the outer test).
TEST(SecretServiceInside, DISABLED_RealKeyring) {
  testing::TestDir dir;
  Prompter prompter(dir.path() / "prompter");
  require_started(prompter.ready(), "the test prompter");
  KeyringDaemon daemon(KeyringDaemon::Keyring::kLogin);
  require_started(daemon.ready(), "gnome-keyring-daemon");
  auto store = make_secret_service_store();

  auto opened = store->open("com.example.test", "first");
  ASSERT_TRUE(opened.ok()) << opened.error().message;
  auto& entry = **opened;
  EXPECT_EQ(entry.read().status, KeyStoreRead::Status::kNotFound);

  ASSERT_TRUE(entry.write(bytes(32, 0x11)).ok());
  KeyStoreRead read = entry.read();
  ASSERT_EQ(read.status, KeyStoreRead::Status::kFound) << read.message;
  EXPECT_EQ(copy_of(read.data), bytes(32, 0x11));

  // A second write replaces the data of the item, whatever its length.
  ASSERT_TRUE(entry.write(bytes(16, 0x22)).ok());
  EXPECT_EQ(copy_of(entry.read().data), bytes(16, 0x22));

  // Entries are told apart by service and account.
  auto other = store->open("com.example.test", "second");
  ASSERT_TRUE(other.ok());
  EXPECT_EQ((*other)->read().status, KeyStoreRead::Status::kNotFound);
  auto third = store->open("com.example.other", "first");
  ASSERT_TRUE(third.ok());
  EXPECT_EQ((*third)->read().status, KeyStoreRead::Status::kNotFound);

  // The identity key: a legacy key file moves into the keyring and stays there.
  const auto data = dir.path() / "data";
  testing::write_text(data / "identity.key", std::string(32, '\x5a'));
  ::testing::internal::CaptureStderr();
  const Secret32 first = *load_identity_secret(data, store.get());
  const Secret32 second = *load_identity_secret(data, store.get());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(std::vector<std::uint8_t>(first.span().begin(), first.span().end()), bytes(32, 0x5a));
  EXPECT_EQ(std::vector<std::uint8_t>(second.span().begin(), second.span().end()), bytes(32, 0x5a));
  EXPECT_FALSE(std::filesystem::exists(data / "identity.key"));
  auto identity = store->open(kBundleIdentifier, kIdentityAccount);
  ASSERT_TRUE(identity.ok());
  EXPECT_EQ(copy_of((*identity)->read().data), bytes(32, 0x5a));

  // The keyring locked: its items are there but cannot be read without its prompt. That is a
  // failed read, never a missing item, and the identity stored in it is neither written over nor
  // replaced by a new key.
  ASSERT_TRUE(lock_default_collection());
  KeyStoreRead locked = entry.read();
  EXPECT_EQ(locked.status, KeyStoreRead::Status::kLocked) << locked.message;
  EXPECT_EQ((*other)->read().status, KeyStoreRead::Status::kNotFound);
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(try_load_identity_secret(data, store.get(), false));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(items_for(kBundleIdentifier, kIdentityAccount), 1u) << "a second identity was stored";
  EXPECT_FALSE(std::filesystem::exists(data / "identity.key"));

  // A locked keyring is still the store: it opens without a prompt, and storing into it is
  // refused without one.
  EXPECT_EQ(prompter.calls(), "");
  auto while_locked_entry = store->open("com.example.test", "third");
  ASSERT_TRUE(while_locked_entry.ok()) << while_locked_entry.error().message;
  EXPECT_FALSE((*while_locked_entry)->write(bytes(32, 0x33)).ok());
  EXPECT_EQ(prompter.calls(), "") << "storing into a locked keyring prompted";
  EXPECT_EQ(items_for("com.example.test", "third"), 0u);

  // Reading a key that lives in the locked keyring asks for its unlock prompt (refused here).
  EXPECT_EQ(entry.read_unlocking().status, KeyStoreRead::Status::kLocked);
  EXPECT_NE(prompter.calls(), "") << "no unlock prompt was asked for";

  // Once a quit has begun, no prompt shows and no read says the keyring was refused: the
  // identity's wait ends without a word, and nothing is written.
  withdraw_key_store_prompts();
  const std::string calls_before_quit = prompter.calls();
  ASSERT_EQ(entry.read_unlocking().status, KeyStoreRead::Status::kQuitting);
  ASSERT_EQ(entry.read().status, KeyStoreRead::Status::kQuitting);
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(load_identity(data, store.get(), std::chrono::hours(1)));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(prompter.calls(), calls_before_quit) << "a prompt was asked for after the quit";
  EXPECT_EQ(items_for(kBundleIdentifier, kIdentityAccount), 1u);
  EXPECT_FALSE(std::filesystem::exists(data / "identity.key"));
}

// Runs inside the private session only (see the outer test).
TEST(SecretServiceInside, DISABLED_NoKeyring) {
  testing::TestDir dir;
  Prompter prompter(dir.path() / "prompter");
  require_started(prompter.ready(), "the test prompter");
  KeyringDaemon daemon(KeyringDaemon::Keyring::kNone);
  require_started(daemon.ready(), "gnome-keyring-daemon");
  auto store = make_secret_service_store();

  // The service answers: it holds no item, and storing, which would first ask the user to create
  // a default keyring, is refused without that prompt.
  auto opened = store->open(kBundleIdentifier, kIdentityAccount);
  ASSERT_TRUE(opened.ok()) << opened.error().message;
  EXPECT_EQ((*opened)->read().status, KeyStoreRead::Status::kNotFound);
  EXPECT_EQ((*opened)->read_unlocking().status, KeyStoreRead::Status::kNotFound);
  const auto stored = (*opened)->write(bytes(32, 0x44));
  ASSERT_FALSE(stored.ok());
  EXPECT_EQ(stored.error().message, "the Secret Service has no default keyring");

  // So the identity lives in the key file, the same at every start, with the one line each time
  // and never a prompt.
  const auto data = dir.path() / "helper-data";
  const std::string line =
      std::string(kKeyStoreUnavailableLine) + (data / "identity.key").string() + "\n";
  std::vector<std::vector<std::uint8_t>> starts;
  for (int start = 0; start < 2; ++start) {
    ::testing::internal::CaptureStderr();
    const Secret32 secret = *load_identity_secret(data, store.get());
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), line);
    starts.emplace_back(secret.span().begin(), secret.span().end());
  }
  EXPECT_EQ(starts[0], starts[1]);
  const std::string file = read_text(data / "identity.key");
  EXPECT_EQ(std::vector<std::uint8_t>(file.begin(), file.end()), starts[0]);
  EXPECT_EQ(prompter.calls(), "") << "the user was asked for a keyring password";
  EXPECT_EQ(items_for(kBundleIdentifier, kIdentityAccount), 0u);

  // Where the marker says the keyring held the key, that keyring answers without it: a new
  // identity at once, said, never a wait.
  std::filesystem::remove(data / kIdentityKeyFileName);
  testing::write_text(data / kKeyringMarkerFileName, "the identity key is kept in the keyring\n");
  ::testing::internal::CaptureStderr();
  const LoadedIdentity renewed = *load_identity(data, store.get(), std::chrono::hours(1));
  const std::string said = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(said, std::string(kKeyringLostKeyLine) + "\n" + line);
  EXPECT_EQ(renewed.origin, IdentityOrigin::kChanged);
  EXPECT_EQ(prompter.calls(), "");
}

// Runs inside the private session only (see the outer test).
TEST(SecretServiceInside, DISABLED_SilentService) {
  // A Secret Service that owns its name and never answers a call.
  int output[2];
  ASSERT_EQ(::pipe(output), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, output[0]);
  const pid_t silent =
      spawn({kPython, (test::source_dir() / "tests/e2e/silent_bus_peers.py").string(), "secrets"},
            &actions);
  posix_spawn_file_actions_destroy(&actions);
  ::close(output[1]);
  char ready[6] = {};
  const bool started = silent > 0 && ::read(output[0], ready, 5) == 5;
  ::close(output[0]);
  require_started(started, "the silent Secret Service");

  auto store = make_secret_service_store();
  auto watch = store->watch();
  auto opened = store->open(kBundleIdentifier, kIdentityAccount);
  ASSERT_FALSE(opened.ok());
  EXPECT_NE(opened.error().message.find("no answer within 2 s"), std::string::npos)
      << opened.error().message;
  // The same silent owner is no new one.
  EXPECT_EQ(watch->wait(std::chrono::milliseconds(200)), KeyStoreChange::kNone);

  // A keyring that takes the name when the silent one goes is a new owner.
  ::kill(silent, SIGTERM);
  wait_for(silent);
  KeyringDaemon daemon(KeyringDaemon::Keyring::kLogin);
  require_started(daemon.ready(), "gnome-keyring-daemon");
  EXPECT_EQ(watch->wait(std::chrono::minutes(1)), KeyStoreChange::kNewOwner);
  EXPECT_TRUE(store->open(kBundleIdentifier, kIdentityAccount).ok());
}

// Runs the inner test `name` in a private D-Bus session of its own.
void run_inside(const std::string& name) {
  if (!executable(kDbusRunSession) || !executable(kKeyringDaemon) || !executable(kPython)) {
    GTEST_SKIP() << "dbus-run-session, gnome-keyring-daemon or python3 is not installed";
  }
  testing::TestDir dir;  // HOME and XDG folders of the inner run
  std::string self(4096, '\0');
  const ssize_t length = ::readlink("/proc/self/exe", self.data(), self.size());
  ASSERT_GT(length, 0);
  self.resize(static_cast<std::size_t>(length));

  ::setenv(kInsideVariable, "1", 1);
  ::setenv("XDG_RUNTIME_DIR", (dir.path() / "run").c_str(), 1);
  std::filesystem::create_directories(dir.path() / "run");
  std::filesystem::permissions(dir.path() / "run", std::filesystem::perms::owner_all);
  ::unsetenv("DISPLAY");
  const pid_t pid =
      spawn({kDbusRunSession, "--", self, "--gtest_filter=SecretServiceInside." + name,
             "--gtest_also_run_disabled_tests"});
  ::unsetenv(kInsideVariable);
  ASSERT_GT(pid, 0);
  const int status = wait_for(pid);
  if (status == kDaemonCannotStart) {
    GTEST_SKIP() << "gnome-keyring-daemon cannot start on this machine";
  }
  EXPECT_EQ(status, 0) << "the checks inside the private session failed (output above)";
}

TEST(SecretServiceStore, AgainstGnomeKeyringInAPrivateSession) {
  run_inside("DISABLED_RealKeyring");
}

// With no keyring at all, the store answers without the key and takes nothing, without asking
// the user to make a keyring; the identity stays in the key file.
TEST(SecretServiceStore, WithNoKeyringTheKeyStaysInTheFileWithoutAPrompt) {
  run_inside("DISABLED_NoKeyring");
}

// A Secret Service that never answers holds no call longer than the limit; a keyring that
// replaces it is seen as a new owner.
TEST(SecretServiceStore, ASilentSecretServiceCountsAsUnreachable) {
  run_inside("DISABLED_SilentService");
}

TEST(SecretServiceStore, WithoutASessionBusThereIsNoStore) {
  const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  const std::optional<std::string> saved_bus = bus ? std::optional<std::string>(bus) : std::nullopt;
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/tavrinel-test-bus", 1);
  ::unsetenv("DISPLAY");
  auto store = make_secret_service_store();
  auto opened = store->open("com.example.test", "first");
  EXPECT_FALSE(opened.ok());
  if (saved_bus) {
    ::setenv("DBUS_SESSION_BUS_ADDRESS", saved_bus->c_str(), 1);
  } else {
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  }
}

}  // namespace
}  // namespace tavrinel::platform
