// Start-up over the fake shell and fakes of every service: the steps in order, the optional
// steps failing soft with their one line, the fatal ones ending start-up with their text.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "platform/dns_sd/fake_dns_sd_responder.h"
#include "platform/key_store/fake_key_store.h"
#include "platform/shell/fake_shell.h"
#include "platform/shell/shell_builder.h"
#include "src/base64.h"
#include "src/crash_log.h"
#include "src/discovery.h"
#include "src/identity.h"
#include "src/pairing.h"
#include "src/runtime/runtime.h"
#include "src/shell_config.h"
#include "src/startup.h"
#include "src/status.h"
#include "tests/pairing_test_dir.h"

namespace tavrinel {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsSupersetOf;
using ::testing::Not;

// Logs each query. The pretty name needs trimming but is usable, so start-up should settle on
// "Desk" without asking for the host name; a "name: host" line in the log would show that it asked
// anyway.
class LoggingHostNames final : public platform::HostNameSource {
 public:
  explicit LoggingHostNames(std::shared_ptr<platform::FakeShellLog> log) : log_(std::move(log)) {}
  std::optional<std::string> pretty_name() override {
    log_->add("name: pretty");
    return std::string("  Desk\n");
  }
  std::optional<std::string> host_name() override {
    log_->add("name: host");
    return std::string("desk.local");
  }

 private:
  std::shared_ptr<platform::FakeShellLog> log_;
};

// Its answer is fixed at construction, so a test that needs the other answer puts a new instance
// into the services before it calls setup().
class LoggingAccessibility final : public platform::AccessibilityPlatform {
 public:
  LoggingAccessibility(std::shared_ptr<platform::FakeShellLog> log, bool trusted)
      : log_(std::move(log)), trusted_(trusted) {}
  bool is_trusted() override {
    log_->add("accessibility: trusted?");
    return trusted_;
  }
  void prompt() override { log_->add("accessibility: prompt"); }
  void open_settings(std::string_view) override {}

 private:
  std::shared_ptr<platform::FakeShellLog> log_;
  bool trusted_;
};

// The DNS-SD responder as start-up uses it: each creation and each registration in the log.
class FakeResponders {
 public:
  explicit FakeResponders(std::shared_ptr<platform::FakeShellLog> log) : log_(std::move(log)) {}

  // The factory keeps a bare pointer to this object, which must therefore outlive it; the fixture
  // holds it for the whole test. Because fail is read at each call, a test can set it after the
  // services have been put together.
  platform::ResponderFactory factory() {
    return [this]() -> Result<std::unique_ptr<platform::DnsSdResponder>> {
      // Logged before the failure check, so a failed attempt also leaves its line.
      log_->add("discovery: responder");
      if (fail) {
        return make_error("the daemon is not running");
      }
      return platform::FakeDnsSdResponder::factory(calls)();
    };
  }

  // The registrations and withdrawals since the last look.
  std::vector<std::string> take_calls() {
    std::lock_guard lock(calls->mutex);
    // Emptying the list under the same lock that guards it means no call is lost or seen twice
    // between two looks.
    return std::exchange(calls->calls, {});
  }

  bool fail = false;
  // Shared with each responder the factory makes, so the calls stay readable here whoever owns the
  // responder.
  std::shared_ptr<platform::FakeDnsSdResponder::Log> calls =
      std::make_shared<platform::FakeDnsSdResponder::Log>();

 private:
  std::shared_ptr<platform::FakeShellLog> log_;
};

// The answer of init picks the mode: false leads start-up to the fallback with a status item and
// the page loaded in the window, true to popover mode. The size of the icon goes into the log
// line, so a different icon shows up in the order checks.
class FakePopover final : public PopoverModule {
 public:
  explicit FakePopover(std::shared_ptr<platform::FakeShellLog> log) : log_(std::move(log)) {}
  bool init(EventCallback, std::span<const std::uint8_t> icon) override {
    log_->add("popover: init with " + std::to_string(icon.size()) + " icon bytes");
    return popover_mode;
  }
  void update(const char*) override {}
  void show() override { log_->add("popover: show"); }
  bool notify(const char*, const char*, const char*) override { return false; }
  void withdraw_notification(const char*) override {}
  bool login_item_enabled() override { return false; }
  bool login_item_set(bool on) override {
    log_->add(std::string("popover: login item set ") + (on ? "on" : "off"));
    // The request is logged whatever the result, so the log tells an attempt that failed from one
    // never made.
    return set_result;
  }
  bool popover_mode = false;
  bool set_result = true;

 private:
  std::shared_ptr<platform::FakeShellLog> log_;
};

// For listeners written as plain lambdas: their body runs when they are called, and this gives
// them a finished task to return. They can thus record their arguments even though the fixture's
// spawn drops the tasks it is given.
rt::Task<void> no_task() {
  co_return;
}

class FakeNowPlaying final : public NowPlayingService {
 public:
  rt::Task<void> poll_now_playing(NowPlayingSender, std::shared_ptr<MediaRefresh>) override {
    co_return;
  }
};

class FakeBle final : public BleService {
 public:
  rt::Task<void> run_ble_service(std::shared_ptr<const SessionContext> ctx,
                                 rt::Receiver<bool>) override {
    seen_ble_enabled = ctx->app_state->ble_enabled();
    co_return;
  }
  std::optional<bool> seen_ble_enabled;
};

class FakeUpdates final : public UpdateService {
 public:
  void manage_initial_state(platform::ShellBuilder&) override {}
  rt::Task<void> update_check_loop(std::shared_ptr<platform::Shell>) override { co_return; }
};

// Builds a start-up in which each service is a fake, and lets a test change shell_ or services_
// before setup() runs. The members are public because the fatal cases arrange their faults through
// lambdas outside the class.
class StartupTest : public ::testing::Test {
 public:
  StartupTest() {
    shell_ = std::make_shared<platform::FakeShell>(helper_shell_config());
    shell_->add_window("main");
    shell_->data_dir = dir_.path() / "data" / "com.wobrane.tavrinel.helper";
    // The fakes below write into the shell's own log, which gives one sequence across services and
    // shell; the order checks depend on that. A test that replaces shell_ and wants to follow the
    // log has to fetch it again.
    log_ = shell_->log_sink();
    responders_ = std::make_shared<FakeResponders>(log_);
    popover_ = std::make_shared<FakePopover>(log_);
    ble_ = std::make_shared<FakeBle>();
    services_ = StartupServices{
        .host_names = std::make_shared<LoggingHostNames>(log_),
        .lan_address =
            [log = log_] {
              log->add("lan address");
              return std::string("192.168.1.20");
            },
        .accessibility =
            std::make_shared<Accessibility>(std::make_shared<LoggingAccessibility>(log_, trusted_)),
        .env = platform::process_env,
        .key_store =
            [log = log_] {
              log->add("key store");
              // With a null store start-up keeps the identity key in a file of the data folder, so
              // identity.key is expected to exist after a plain start.
              return std::unique_ptr<platform::KeyStore>();
            },
        .run_in_background = {},
        .input_platform =
            [log = log_](std::shared_ptr<platform::MainThread>) -> Result<InputPlatform> {
          log->add("input platform");
          return InputPlatform{};
        },
        .start_input_thread = [this](InputQueueReceiver, InputPlatform) -> Result<void> {
          log_->add("input thread");
          // Read through the fixture at the time of the call, so a test can set it after the
          // constructor has run.
          if (fail_input_thread_) {
            return make_error("Resource temporarily unavailable");
          }
          return {};
        },
        .spawn = [this](std::string_view name,
                        rt::Task<void>) { log_->add("spawn " + std::string(name)); },
        .listener = [](std::shared_ptr<const SessionContext> ctx,
                       std::shared_ptr<ListenerState> state) -> rt::Task<void> {
          static_cast<void>(ctx);
          static_cast<void>(state);
          co_return;
        },
        .blocking = nullptr,
        .create_responder = responders_->factory(),
        .popover = popover_,
        .now_playing = std::make_shared<FakeNowPlaying>(),
        .ble = ble_,
        .updates = std::make_shared<FakeUpdates>(),
        .apps = nullptr,
        .volume = nullptr,
    };
    install_accessibility(services_.accessibility);
  }

  // Takes shell_ and services_ as they are at the moment of the call. Calling it again with a new
  // shell over the same data folder plays a restart of the program.
  Result<void> setup() {
    std::shared_ptr<platform::Shell> app = shell_;
    return setup_app(app, services_);
  }

  // The helper's own managed states, in the order they were registered.
  std::vector<std::string> helper_states() const {
    std::vector<std::string> out;
    for (const auto& name : shell_->states().registration_order()) {
      // Strips the namespace: "tavrinel::AppState" becomes "AppState". For a name without a colon
      // rfind gives npos, and npos + 1 wraps to 0, so the whole name is kept.
      out.push_back(name.substr(name.rfind(':') + 1));
    }
    return out;
  }

  // Declared first and so destroyed last, after the shell and the services that work in it.
  testing::TestDir dir_;
  // Read once, while the constructor builds the accessibility fake; setting it afterwards changes
  // nothing. The default makes a plain start prompt for the permission.
  bool trusted_ = false;
  bool fail_input_thread_ = false;
  std::shared_ptr<platform::FakeShell> shell_;
  std::shared_ptr<platform::FakeShellLog> log_;
  std::shared_ptr<FakeResponders> responders_;
  std::shared_ptr<FakePopover> popover_;
  std::shared_ptr<FakeBle> ble_;
  StartupServices services_;
};

TEST_F(StartupTest, RunsEveryStepInOrderAndRegistersTheStatesInOrder) {
  ASSERT_TRUE(setup().ok());
  // The list is exact, so an added step fails here as much as a lost or moved one. The prompt
  // follows the question because the fake says no, and "name: host" is absent because the pretty
  // name was enough.
  EXPECT_THAT(
      shell_->log(),
      ElementsAre("shell: accessory policy", "accessibility: trusted?", "accessibility: prompt",
                  "panels: make panel main", "key store", "name: pretty", "lan address",
                  "discovery: responder", "input platform", "input thread",
                  "spawn poll_now_playing", "spawn run_listener", "spawn run_ble_service",
                  "spawn update_check_loop", "popover: init with 120 icon bytes",
                  "window main: load page", "shell: status item tavrinel-helper"));
  // Also exact. Code that runs during start-up can insist on a state only after its registration,
  // so a change in this order can turn a lookup into a panic.
  EXPECT_THAT(helper_states(),
              ElementsAre("AppState", "ServerInfo", "TrayRect", "IdentityState", "ListenerState",
                          "Discovery", "BleControl", "PopoverBridge"));
  const auto& info = shell_->state<ServerInfo>();
  EXPECT_EQ(info.name, "Desk");
  EXPECT_EQ(info.ip, "192.168.1.20");
  EXPECT_EQ(info.port, 47821);
  // The record names the computer and announces the start-up address on the listening port.
  const auto& record = shell_->state<Discovery>().record();
  EXPECT_EQ(record.instance_name, "Desk");
  EXPECT_EQ(record.host_name, "Desk-tavrinel.local.");
  EXPECT_EQ(record.port, 47821);
  ASSERT_EQ(record.addresses.size(), 1u);
  EXPECT_EQ(record.addresses[0].bytes[3], 20);
  EXPECT_THAT(responders_->take_calls(), ElementsAre("register Desk._tavrinel._tcp.local."));
  EXPECT_FALSE(shell_->state<TrayRect>().rect);
  EXPECT_TRUE(std::filesystem::exists(*shell_->data_dir / "identity.key"));
  // Fallback mode: the status item with its two items, the popover cell stays empty.
  ASSERT_TRUE(shell_->status_item);
  EXPECT_EQ(shell_->status_item->tooltip, "Tavrinel");
  ASSERT_EQ(shell_->status_item->menu.size(), 2u);
  EXPECT_EQ(shell_->status_item->menu[0].text, "Pair a phone\u2026");
  EXPECT_EQ(shell_->status_item->menu[1].text, "Quit Tavrinel");
  // The cell belongs to the process, not to this shell, so this holds as long as no start in
  // popover mode has run earlier in the same process.
  EXPECT_FALSE(popover_app());
}

TEST_F(StartupTest, AGrantedPermissionIsNotPromptedFor) {
  // Replaced as a whole, since the fixture's fake already holds its refusal.
  services_.accessibility =
      std::make_shared<Accessibility>(std::make_shared<LoggingAccessibility>(log_, true));
  ASSERT_TRUE(setup().ok());
  const auto log = shell_->log();
  EXPECT_EQ(std::count(log.begin(), log.end(), "accessibility: prompt"), 0);
}

TEST_F(StartupTest, OptionalStepsFailSoftWithTheirOneLine) {
  // The fixture's null key store is the second optional service that is unavailable here, so one
  // start shows both lines.
  responders_->fail = true;
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(setup().ok());
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(err, HasSubstr("network discovery unavailable: the daemon is not running\n"));
  EXPECT_THAT(err, HasSubstr("OS key store unavailable, keeping the key in "));
  // try_state gives null for a type that was never registered, where state would panic. Code that
  // uses discovery has to allow for its absence.
  EXPECT_EQ(shell_->try_state<Discovery>(), nullptr);
  // Everything after discovery still came up.
  EXPECT_THAT(shell_->log(), IsSupersetOf({"spawn run_listener", "spawn run_ble_service",
                                           "shell: status item tavrinel-helper"}));
}

TEST_F(StartupTest, TheWifiSwitchStoresItselfAndOffersOrWithdrawsTheRecord) {
  set_wifi_switch(*shell_, false);  // before start-up: nothing to store it in, no failure
  ASSERT_TRUE(setup().ok());
  // Discards the registration made by start-up, so that the comparison below sees just what the
  // switch caused.
  responders_->take_calls();
  set_wifi_switch(*shell_, false);
  EXPECT_FALSE(shell_->state<AppState>().wifi_enabled());
  set_wifi_switch(*shell_, true);
  EXPECT_TRUE(shell_->state<AppState>().wifi_enabled());
  // Off withdraws the record and on offers it again, in that order, under the instance name it had
  // at start-up.
  EXPECT_THAT(responders_->take_calls(), ElementsAre("unregister Desk._tavrinel._tcp.local.",
                                                     "register Desk._tavrinel._tcp.local."));
}

TEST_F(StartupTest, WithoutAdvertisementTheWifiSwitchIsOnlyStored) {
  responders_->fail = true;
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(setup().ok());
  ::testing::internal::GetCapturedStderr();
  set_wifi_switch(*shell_, false);
  EXPECT_FALSE(shell_->state<AppState>().wifi_enabled());
  // The failing factory returns before it makes a responder, and the switch does not try to make
  // one later: its new value is stored and no call is logged.
  EXPECT_THAT(responders_->take_calls(), ::testing::IsEmpty());
}

TEST_F(StartupTest, WithoutAMainWindowThePanelStepIsSkippedSilently) {
  // A shell to which no window "main" was added. This differs from the fatal panel case, where the
  // window exists but cannot be made a panel; here start-up has nothing to convert and goes on.
  shell_ = std::make_shared<platform::FakeShell>(helper_shell_config());
  shell_->data_dir = dir_.path() / "data";
  ASSERT_TRUE(setup().ok());
}

TEST_F(StartupTest, APreviousCrashInTheBluetoothPackageStartsWithBluetoothOff) {
  const auto log = crash_log_path();
  ASSERT_TRUE(log);
  std::filesystem::create_directories(log->parent_path());
  // The crash text has to be on disk before setup(), which reads it to choose the Bluetooth
  // switch. What counts is the source path after "panicked at", which lies in the Bluetooth
  // package. The temporary stream closes the file at the end of this statement.
  std::ofstream(*log) << "[1] v0.1.0 panicked at vendor/vesselink/src/peripheral.rs:1:1\n\n";
  ASSERT_TRUE(setup().ok());
  EXPECT_FALSE(shell_->state<AppState>().ble_enabled());
}

// The key store as start-up's factory hands it out: the test keeps the fake itself.
class SharedKeyStore final : public platform::KeyStore {
 public:
  // Start-up wants to own its store, while the test must keep changing the fake's faults. This
  // wrapper is what start-up owns; the fake behind it is only referred to and has to outlive the
  // wrapper and any job that waits on it.
  explicit SharedKeyStore(platform::FakeKeyStore& store) : store_(store) {}
  Result<std::unique_ptr<platform::KeyStoreEntry>> open(std::string_view service,
                                                        std::string_view account) override {
    return store_.open(service, account);
  }
  std::unique_ptr<platform::KeyStoreWatch> watch() override { return store_.watch(); }

 private:
  platform::FakeKeyStore& store_;
};

// While the keyring that holds the identity is away, the transports wait and everything else
// comes up; they start when the keyring is back, with the key it holds.
TEST_F(StartupTest, TheTransportsWaitForTheKeyringThatHoldsTheIdentity) {
  // The keyring, the mutex and the key list are declared before the guard below, so they are still
  // alive while its destructor joins the threads that use them.
  platform::FakeKeyStore keyring;
  std::mutex mutex;
  std::vector<Key32> listener_keys;
  services_.key_store = [&keyring] { return std::make_unique<SharedKeyStore>(keyring); };
  std::vector<std::thread> background;
  // Real threads, since the job may block until the keyring returns; run in place, it would keep
  // setup() from returning.
  services_.run_in_background = [&background](std::function<void()> job) {
    background.emplace_back(std::move(job));
  };
  // An ASSERT that fails leaves the test at once, and destroying a std::thread that is still
  // joinable ends the process. This guard joins whatever is left on each way out, after first
  // bringing the keyring back so that the join can finish.
  struct Joined {
    std::vector<std::thread>& threads;
    platform::FakeKeyStore& keyring;
    ~Joined() {
      keyring.set_owner(":1.99");  // ends a wait that a failed check left running
      keyring.set_fault(platform::FakeKeyStore::Fault::kNone);
      for (auto& thread : threads) {
        thread.join();
      }
    }
  } joined{background, keyring};
  // May be called from a background thread, hence the lock. It notes the public key of the session
  // at the call itself, so the number of entries is the number of listener starts so far, over
  // both starts of the program.
  services_.listener = [&](std::shared_ptr<const SessionContext> ctx,
                           std::shared_ptr<ListenerState>) {
    std::lock_guard lock(mutex);
    listener_keys.push_back(ctx->identity_public);
    return no_task();
  };
  auto listener_count = [&] {
    std::lock_guard lock(mutex);
    return listener_keys.size();
  };
  // Polls every 10 ms and gives up after 60 s, so a start that never happens fails the test
  // instead of hanging it. The final comparison is for equality: a listener started once too often
  // fails as well.
  auto wait_for_listeners = [&](std::size_t count) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (listener_count() < count && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return listener_count() == count;
  };
  auto join_background = [&background] {
    for (auto& thread : background) {
      thread.join();
    }
    // Cleared after joining, because joining a thread twice is an error and the guard goes through
    // this same vector at the end.
    background.clear();
  };

  // The first start stores the identity in the keyring.
  ASSERT_TRUE(setup().ok());
  // The listener may be started from a background job, so its start is waited for and not assumed
  // when setup() returns.
  ASSERT_TRUE(wait_for_listeners(1));
  join_background();

  // The next start, with the keyring gone: the status item is there, the transports are not.
  keyring.set_fault(platform::FakeKeyStore::Fault::kUnavailable);
  // A new shell over the same data folder is the restarted program: it finds what the first start
  // left there, but none of the states held in memory.
  shell_ = std::make_shared<platform::FakeShell>(helper_shell_config());
  shell_->data_dir = dir_.path() / "data" / "com.wobrane.tavrinel.helper";
  log_ = shell_->log_sink();
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(setup().ok());
  EXPECT_TRUE(shell_->status_item);
  EXPECT_NE(shell_->try_state<BleControl>(), nullptr);
  // Gives a listener that wrongly did not wait the time to show itself. The expected count of 1 is
  // the one from the first start.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(listener_count(), 1u);
  // A key file here would mean that start-up had made do with a second identity while the first
  // one still sits in the keyring.
  EXPECT_FALSE(std::filesystem::exists(*shell_->data_dir / "identity.key"));
  // Meanwhile the status, which the popover and the page show, says so.
  const auto waiting = build_status(*shell_);
  ASSERT_TRUE(waiting);
  EXPECT_TRUE(waiting->waiting_for_keyring);
  EXPECT_THAT(status_reply_json(*waiting), HasSubstr(R"("waiting_for_keyring":true)"));

  // The fake keyring gets an owner on the bus and then loses its fault, which lets the waiting job
  // read the key and start the transports: the count goes from 1 to 2.
  keyring.set_owner(":1.7");
  keyring.set_fault(platform::FakeKeyStore::Fault::kNone);
  ASSERT_TRUE(wait_for_listeners(2));
  // Joined before the status is read, so the job has done whatever follows the listener's start,
  // and the check for the waiting flag does not race with it.
  join_background();
  const auto ready = build_status(*shell_);
  ASSERT_TRUE(ready);
  EXPECT_FALSE(ready->waiting_for_keyring);
  EXPECT_THAT(status_reply_json(*ready), Not(HasSubstr("waiting_for_keyring")));
  EXPECT_THAT(::testing::internal::GetCapturedStderr(), HasSubstr(kKeyringUnreachableLine));
  std::lock_guard lock(mutex);
  // The second listener got the first one's key, so the identity was read back from the keyring
  // and not made anew.
  EXPECT_EQ(listener_keys[1], listener_keys[0]);
}

// While another program holds the listener's port (another user's helper on this computer), the
// status says so, and that alone: the computer's network is still said to be there, and the
// switches are as they were. Once the listener has the port, the record is as it always was.
TEST_F(StartupTest, APortHeldByAnotherProgramIsSaidByTheStatusUntilTheListenerHasIt) {
  std::shared_ptr<ListenerState> listener;
  services_.listener = [&listener](std::shared_ptr<const SessionContext>,
                                   std::shared_ptr<ListenerState> state) {
    // Keeps the state that start-up shares with its listener, so the test can play the listener's
    // part and set port_taken itself.
    listener = std::move(state);
    return no_task();
  };
  ASSERT_TRUE(setup().ok());
  // No waiting here: without a keyring to wait for, the listener has been called by the time
  // setup() returns.
  ASSERT_TRUE(listener);
  StatusSources sources = system_status_sources();
  // A fixed interface in place of the machine's own, so the expected "on" does not depend on the
  // network of the computer that runs the test.
  sources.interfaces = [] {
    return std::vector<platform::InterfaceEntry>{{"eth0", {192, 168, 1, 20}}};
  };
  listener->port_taken = true;
  const auto taken = build_status(*shell_, sources);
  ASSERT_TRUE(taken);
  EXPECT_TRUE(taken->port_taken);
  EXPECT_EQ(taken->net_status, "on");
  EXPECT_TRUE(taken->wifi_enabled);
  EXPECT_TRUE(taken->ble_enabled);
  EXPECT_THAT(status_reply_json(*taken), HasSubstr(R"("port_taken":true)"));
  // The default is false, so a snapshot without the key fails here just like one with the wrong
  // value.
  EXPECT_EQ(status_snapshot_object(*taken).value("port_taken", false), true);

  listener->port_taken = false;
  const auto listening = build_status(*shell_, sources);
  ASSERT_TRUE(listening);
  EXPECT_FALSE(listening->port_taken);
  EXPECT_EQ(listening->net_status, "on");
  // When the port is free the key is left out altogether and not written as false, so readers must
  // take its absence as false.
  EXPECT_THAT(status_reply_json(*listening), Not(HasSubstr("port_taken")));
}

// A start whose identity is not the one the phones were paired with: the keyring lost the key
// (a new identity, said by the identity's own line), or no trace of any key is left (said here).
// The phones paired before can never connect with it: they leave the list and the device file,
// and the status and a notification name them until they pair again.
TEST_F(StartupTest, AChangeOfIdentityForgetsThePhonesAndSaysTheyMustPairAgain) {
  // The two cases part on the marker file that the first start leaves in the data folder. With the
  // marker and an empty keyring, the key is known to be lost; without it, nothing shows that a key
  // ever existed, and another line is printed.
  struct Case {
    const char* what;
    bool key_lost;  // else: no marker, no key file and an empty keyring
    std::string_view line;
  };
  for (const Case& c : {Case{"the keyring lost the key", true, kKeyringLostKeyLine},
                        Case{"no key anywhere", false, kNoKeyFoundLine}}) {
    SCOPED_TRACE(c.what);
    // Each case has a data folder of its own, named after it, so the second does not find the
    // devices or the marker of the first.
    const auto data = dir_.path() / c.what / "com.wobrane.tavrinel.helper";
    shell_ = std::make_shared<platform::FakeShell>(helper_shell_config());
    shell_->data_dir = data;
    platform::FakeKeyStore first;
    services_.key_store = [&first] { return std::make_unique<SharedKeyStore>(first); };
    ASSERT_TRUE(setup().ok());
    const std::string pk = base64_encode(std::vector<std::uint8_t>(32, 7));
    shell_->state<AppState>().add_device("Anna\u2019s phone", pk);
    // Devices are saved in the background, so the save is waited for; otherwise the second start
    // could load a device file that does not name the phone yet.
    ASSERT_TRUE(shell_->state<AppState>().flush_saves(std::chrono::seconds(60)));
    if (!c.key_lost) {
      std::filesystem::remove(*shell_->data_dir / kKeyringMarkerFileName);
    }

    // A different store with nothing in it, which is all that separates this start from an
    // ordinary restart when the marker is still there.
    platform::FakeKeyStore emptied;
    services_.key_store = [&emptied] { return std::make_unique<SharedKeyStore>(emptied); };
    shell_ = std::make_shared<platform::FakeShell>(helper_shell_config());
    shell_->data_dir = data;
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(setup().ok());
    // Compared as a whole: one line and nothing more, so the other case's line must not appear
    // beside it.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), std::string(c.line) + "\n");
    AppState& state = shell_->state<AppState>();
    EXPECT_TRUE(state.devices().empty());
    // Forgetting the phone is saved in the background as well; the file is read only after that
    // save, so a phone left in it would be a real leftover.
    ASSERT_TRUE(state.flush_saves(std::chrono::seconds(60)));
    EXPECT_TRUE(load_devices(*shell_->data_dir).empty());
    const auto status = build_status(*shell_);
    ASSERT_TRUE(status);
    EXPECT_THAT(status->must_pair_again, ElementsAre("Anna\u2019s phone"));
    EXPECT_THAT(status_reply_json(*status),
                HasSubstr("\"must_pair_again\":[\"Anna\u2019s phone\"]"));
    EXPECT_THAT(shell_->notifications,
                ElementsAre(std::pair<std::string, std::string>(
                    "Pair your phones again",
                    "This computer has a new identity, so phones paired before can no longer "
                    "connect: Anna\u2019s phone.")));
    // The panel and the page say it in the notification's own words.
    const nlohmann::json again = status_snapshot_object(*status)["pair_again"];
    // Fatal on purpose: back() on an empty list is undefined, and the check above lets the test go
    // on when it fails.
    ASSERT_FALSE(shell_->notifications.empty());
    EXPECT_EQ(again.value("title", ""), shell_->notifications.back().first);
    EXPECT_EQ(again.value("body", ""), shell_->notifications.back().second);

    // The phone pairs again with the same key: it is served, and no longer named.
    state.add_device("Anna\u2019s phone", pk);
    // The same key as before lifts the warning, although the phone was forgotten, and the JSON
    // drops the key instead of carrying an empty list.
    const auto paired_again = build_status(*shell_);
    ASSERT_TRUE(paired_again);
    EXPECT_TRUE(paired_again->must_pair_again.empty());
    EXPECT_THAT(status_reply_json(*paired_again), Not(HasSubstr("must_pair_again")));
  }
}

// One way for start-up to end: arrange puts the fault into a fixture that is already built, and
// text is looked for in standard error as a regular expression, so characters special to one would
// need escaping.
struct FatalCase {
  const char* name;
  std::function<void(StartupTest&)> arrange;
  const char* text;
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name, where it would
// otherwise print the bytes of the struct.
void PrintTo(const FatalCase& c, std::ostream* os) {
  *os << c.name;
}

class StartupFatalTest : public StartupTest, public ::testing::WithParamInterface<FatalCase> {};

TEST_P(StartupFatalTest, EndsStartUpWithItsText) {
  // The threadsafe style runs the test anew in a child process, up to the statement that should
  // exit. The fault is therefore arranged in the child too, and the panic hook set inside that
  // statement does not touch the parent.
  GetParam().arrange(*this);
  std::shared_ptr<platform::Shell> app = shell_;
  ::testing::FLAGS_gtest_death_test_style = "threadsafe";
  // As the program runs it: the panic's text reaches standard error through the hook.
  EXPECT_EXIT(
      {
        set_panic_hook(print_panic_hook());
        platform::run_setup_or_end(
            [this](std::shared_ptr<platform::Shell> a) { return setup_app(a, services_); }, app);
      },
      ::testing::ExitedWithCode(101), GetParam().text);
}

// The names become part of the test names, so they must be unique and made of letters and digits.
// Panel and StatusItem make a shell call fail, DataFolder takes the folder away, and InputThread
// fails through the fixture's flag, whose error text follows the fixed prefix.
INSTANTIATE_TEST_SUITE_P(
    Steps, StartupFatalTest,
    ::testing::Values(
        FatalCase{"Panel", [](StartupTest& t) { t.shell_->fail_panel = true; },
                  "the native window cannot be reached"},
        FatalCase{"DataFolder", [](StartupTest& t) { t.shell_->data_dir.reset(); },
                  "no home folder"},
        FatalCase{"InputThread", [](StartupTest& t) { t.fail_input_thread_ = true; },
                  "failed to spawn the input thread: Resource temporarily unavailable"},
        FatalCase{"StatusItem", [](StartupTest& t) { t.shell_->fail_status_item = true; },
                  "no status bar"}),
    [](const auto& info) { return std::string(info.param.name); });

// The popover cell is process-wide and written once, so popover mode is looked at in one test.
TEST_F(StartupTest, PopoverModeWritesTheCellAndMovesTheLoginItem) {
  struct Case {
    Result<bool> legacy;
    bool set_result;
    bool fail_disable;
    std::vector<std::string> expected_tail;
    bool legacy_left;
  };
  // The old login item is removed only once the new one is set. In the second row the module
  // refuses, so the old one stays and the helper still starts at login. In the third the removal
  // itself fails, and start-up goes on with the old item left. An item that is off, or whose state
  // cannot be read, leads to no change: the module is not asked to set anything.
  const std::vector<Case> cases = {
      {true,
       true,
       false,
       {"login item: is enabled", "popover: login item set on", "login item: disable",
        "spawn popover_refresh_loop"},
       false},
      {true,
       false,
       false,
       {"login item: is enabled", "popover: login item set on", "spawn popover_refresh_loop"},
       true},
      {true,
       true,
       true,
       {"login item: is enabled", "popover: login item set on", "login item: disable",
        "spawn popover_refresh_loop"},
       true},
      {false, true, false, {"login item: is enabled", "spawn popover_refresh_loop"}, false},
      {make_error("unreadable"),
       true,
       false,
       {"login item: is enabled", "spawn popover_refresh_loop"},
       false},
  };
  for (const Case& c : cases) {
    shell_ = std::make_shared<platform::FakeShell>(helper_shell_config());
    shell_->add_window("main");
    shell_->data_dir = dir_.path() / "data";
    // Spawning looks log_ up through the fixture and so follows this change, as does the new
    // popover. The fakes built in the constructor still write to the first shell's log, which is
    // no loss, since just the lines after the popover's init are compared.
    log_ = shell_->log_sink();
    popover_ = std::make_shared<FakePopover>(log_);
    popover_->popover_mode = true;
    popover_->set_result = c.set_result;
    services_.popover = popover_;
    // Dereferenced only when it holds a value; the unreadable case is given to the shell by the
    // flag on the next line.
    shell_->legacy_enabled = c.legacy.ok() && *c.legacy;
    shell_->fail_legacy_read = !c.legacy.ok();
    shell_->fail_legacy_disable = c.fail_disable;
    ASSERT_TRUE(setup().ok());
    auto log = shell_->log();
    const auto init = std::find(log.begin(), log.end(), "popover: init with 120 icon bytes");
    // Has to end the test when the line is absent, because init + 1 would then step past the end
    // of the log.
    ASSERT_NE(init, log.end());
    // The whole rest of the log is compared, which also shows that popover mode neither loads the
    // page nor makes a status item.
    EXPECT_EQ(std::vector<std::string>(init + 1, log.end()), c.expected_tail);
    EXPECT_FALSE(shell_->status_item);
    EXPECT_EQ(shell_->legacy_enabled, c.legacy_left && c.legacy.ok());
  }
  ASSERT_TRUE(popover_app());
  // The bridge reaches the module, and without a managed update context its update actions and
  // the Wi-Fi switch fall back to what start-up has: nothing to check, the switch alone.
  auto bridge = shell_->try_state<PopoverBridge>();
  ASSERT_TRUE(bridge);
  EXPECT_EQ(bridge->popover, popover_);
  bridge->check_updates_now();
  bridge->check_updates_if_stale();
  bridge->set_wifi(*shell_, false);
  EXPECT_FALSE(shell_->state<AppState>().wifi_enabled());
}

TEST(WindowEvents, CloseHidesAnyWindowAndFocusLossHidesOnlyMain) {
  platform::FakeShell shell;
  auto& main = shell.add_window("main");
  auto& other = shell.add_window("other");
  // Both start visible, so a window that stays visible was spared by the handler. Losing focus
  // leaves "other" open, while a close request hides it as well.
  main.visible = other.visible = true;
  on_window_event(other, platform::WindowEvent::FocusLost);
  EXPECT_TRUE(other.visible);
  on_window_event(main, platform::WindowEvent::FocusLost);
  EXPECT_FALSE(main.visible);
  on_window_event(other, platform::WindowEvent::CloseRequested);
  EXPECT_FALSE(other.visible);
  // Makes the window's own calls fail. The handler returns nothing, so the expectation is simply
  // that the error does not escape from it.
  other.fail = true;
  on_window_event(other, platform::WindowEvent::CloseRequested);  // the error is passed over
}

TEST(ManagedState, InsistingOnAMissingTypePanicsWithItsName) {
  platform::FakeShell shell;
  try {
    shell.state<ServerInfo>();
    // Reached only when the lookup above did not panic. The panic travels as a C++ exception, so
    // it can be caught here and its text checked for the qualified name of the type.
    FAIL() << "no panic";
  } catch (const Panic& p) {
    EXPECT_THAT(*p.info().message, HasSubstr("tavrinel::ServerInfo"));
  }
  shell.manage(std::make_shared<ServerInfo>(ServerInfo{"a", "b", 1}));
  // Registering a second object of the same type does not replace the first: the lookup still
  // gives the name "a".
  shell.manage(std::make_shared<ServerInfo>(ServerInfo{"c", "d", 2}));
  EXPECT_EQ(shell.state<ServerInfo>().name, "a");
}

}  // namespace
}  // namespace tavrinel
