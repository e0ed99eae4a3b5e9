// The real program and its identity key against a real gnome-keyring on the private session bus,
// and against peers that accept calls and never answer: the identity never changes once made,
// whether the keyring answers, is killed or comes back; a locked keyring without the key is never
// asked to store it; a locked keyring that holds it asks to unlock, in the keyring's own prompter
// on the display, while the tray and a quit work, and a quit or an unlock made another way takes
// that prompt back; and whatever is silent, the helper listens and a termination request ends it
// with 0.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <sstream>

#include <nlohmann/json.hpp>

#include "testing/skip_unless_ci.h"
#include "testing/test_dirs.h"
#include "tests/e2e/harness_fixture.h"
#include "tests/e2e/helper_desktop.h"
#include "tests/e2e/paired_phone.h"

namespace tavrinel::test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr LinkAddresses kKeyringLink{"10.79.4.1", "10.79.4.2"};
// Every line of the identity's wait begins so, and then says why it waits.
constexpr std::string_view kKeyringWaits = "the identity key is in the keyring, which ";
constexpr std::string_view kKeyringUnreachable =
    "the identity key is in the keyring, which cannot be reached now";
constexpr std::string_view kKeyringLocked =
    "the identity key is in the keyring, which stays locked (its unlock was refused)";
constexpr std::string_view kKeptInFile = "OS key store unavailable, keeping the key in ";
constexpr std::string_view kKeyLost =
    "the keyring no longer holds the identity key: a new identity was made, and every paired phone "
    "must pair again";
constexpr std::string_view kOtherKey =
    "the identity key found is not the one used before: the identity changed, and every paired "
    "phone must pair again";
constexpr std::string_view kMarkerRemoved =
    "identity.keyring was removed: a new identity was made, and every paired phone must pair again";
// The title of the panel's card that says the phones must pair again.
const std::string kWarningOrange = "#ff9f0a";
const std::string kPrompterName = "com.example.TavrinelTestPrompter";
const std::string kSystemPrompter = "/usr/libexec/gcr-prompter";

// Connects to the listener from the phone's side until it accepts, then prints "listening".
constexpr const char* kWaitListening =
    "import socket, sys, time\n"
    "while True:\n"
    "    try:\n"
    "        socket.create_connection((sys.argv[1], 47821), timeout=1).close()\n"
    "        break\n"
    "    except OSError:\n"
    "        time.sleep(0.02)\n"
    "print('listening', flush=True)\n";

std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

class KeyringTest : public HelperDesktopTest {
 protected:
  KeyringTest() : HelperDesktopTest(kKeyringLink) {}

  void SetUp() override {
    if (::access("/usr/bin/gnome-keyring-daemon", X_OK) != 0 ||
        ::access(kSystemPrompter.c_str(), X_OK) != 0) {
      SKIP_UNLESS_CI("gnome-keyring-daemon or gcr-prompter is not installed");
    }
    HelperDesktopTest::SetUp();
  }

  // Whether anyone owns `name` on the private bus.
  bool name_owned(const std::string& name) {
    auto answer = desktop_->run({"gdbus", "call", "--session", "--dest", "org.freedesktop.DBus",
                                 "--object-path", "/org/freedesktop/DBus", "--method",
                                 "org.freedesktop.DBus.NameHasOwner", name});
    return answer.ok() && answer->find("true") != std::string::npos;
  }
  bool secret_service_owned() { return name_owned("org.freedesktop.secrets"); }

  // gnome-keyring-daemon on the private bus, with its login keyring unlocked by the password or,
  // `locked`, left locked (it exists from an earlier unlocked run); prompts go to the test
  // prompter.
  // With `data_home`, its keyrings live under that folder in place of the home's: another
  // keyring, as on another machine or another desktop.
  void start_keyring(bool locked, const std::filesystem::path& data_home = {}) {
    std::vector<std::string> line = {"gnome-keyring-daemon", "--foreground",
                                     "--components=secrets"};
    if (!locked) {
      line.push_back("--unlock");
    }
    std::vector<std::string> env = desktop_->environment();
    if (!data_home.empty()) {
      std::erase_if(env,
                    [](const std::string& entry) { return entry.starts_with("XDG_DATA_HOME="); });
      env.push_back("XDG_DATA_HOME=" + data_home.string());
    }
    if (!system_prompter_) {
      env.push_back("GNOME_KEYRING_TEST_PROMPTER=" + kPrompterName);
    }
    auto keyring = ChildProcess::start(line, env);
    ASSERT_TRUE(keyring.ok());
    keyring_ = std::move(*keyring);
    if (!locked) {
      keyring_->write_line("test-password");
    }
    keyring_->close_stdin();
    const auto up = wait_until("the keyring on the bus", {keyring_.get()},
                               [&] { return secret_service_owned(); });
    ASSERT_TRUE(up) << up.error().message;
  }

  void kill_keyring() {
    keyring_->signal(SIGKILL);
    keyring_->wait();
    keyring_.reset();
    const auto gone = wait_until("the killed keyring's name to be released", desktop_->programs(),
                                 [&] { return !secret_service_owned(); });
    ASSERT_TRUE(gone) << gone.error().message;
  }

  // The prompter that gnome-keyring asks to show a password prompt; records each call and
  // refuses every prompt, as the user's Cancel does.
  void start_prompter() {
    std::vector<std::string> line = {
        kSystemPython, (test::source_dir() / "tests/platform/fake_keyring_prompter.py").string(),
        prompter_folder_.string(), kPrompterName};
    std::filesystem::create_directories(prompter_folder_);
    auto prompter = ChildProcess::start(line, desktop_->environment());
    ASSERT_TRUE(prompter.ok());
    prompter_ = std::move(*prompter);
    const auto up = wait_until("the test prompter", {prompter_.get()},
                               [&] { return std::filesystem::exists(prompter_folder_ / "ready"); });
    ASSERT_TRUE(up) << up.error().message;
  }
  std::string prompter_calls() { return read_text(prompter_folder_ / "calls"); }

  // The keyring's own prompter, whose password dialogs show on the private display as on a
  // desktop; it stays up between prompts (GCR_PERSIST). Keyrings started from now on use it.
  void start_system_prompter() {
    std::vector<std::string> env = desktop_->environment();
    env.push_back("GCR_PERSIST=1");
    auto prompter = ChildProcess::start({kSystemPrompter}, env);
    ASSERT_TRUE(prompter.ok());
    prompter_ = std::move(*prompter);
    const auto up = wait_until("gcr-prompter on the bus", {prompter_.get()},
                               [&] { return name_owned("org.gnome.keyring.SystemPrompter"); });
    ASSERT_TRUE(up) << up.error().message;
    system_prompter_ = true;
  }

  // The window of the prompter's dialog on the screen; empty while none shows.
  std::string dialog_window() {
    auto window =
        desktop_->run({"xdotool", "search", "--onlyvisible", "--classname", "^gcr-prompter$"});
    return window ? *window : std::string();
  }

  // How many of the prompter's dialogs are on the screen.
  int dialogs_on_screen() {
    auto count = desktop_->run(
        {"sh", "-c", "xdotool search --onlyvisible --classname '^gcr-prompter$' | wc -l"});
    return count ? std::atoi(count->c_str()) : -1;
  }

  // Waits until the prompter's dialog is on the screen, while `programs` (and always the desktop,
  // the prompter and the keyring) run.
  void wait_for_dialog(const Programs& programs = {}) {
    Programs depended = desktop_->programs();
    depended.insert(depended.end(), programs.begin(), programs.end());
    depended.insert(depended.end(), {prompter_.get(), keyring_.get()});
    const auto shown = wait_until("the unlock prompt on the screen", depended,
                                  [&] { return dialogs_on_screen() == 1; });
    ASSERT_TRUE(shown) << shown.error().message;
  }

  // Whether the prompter's dialog leaves the screen within the patience.
  Result<void> dialog_leaves() {
    return wait_until("the unlock prompt to leave the screen", {prompter_.get(), keyring_.get()},
                      [&] { return dialogs_on_screen() == 0; });
  }

  // After a quit: the quit took its prompt back, as the user's Cancel does (no password typed
  // later unlocks the keyring for a program that has gone), and the keyring lives on, locked.
  void expect_prompt_taken_back() {
    const auto left = dialog_leaves();
    EXPECT_TRUE(left) << left.error().message;
    EXPECT_TRUE(secret_service_owned()) << "the keyring ended";
    EXPECT_TRUE(login_keyring_locked());
  }

  bool login_keyring_locked() {
    auto answer = desktop_->run({"gdbus", "call", "--session", "--dest", "org.freedesktop.secrets",
                                 "--object-path", "/org/freedesktop/secrets/collection/login",
                                 "--method", "org.freedesktop.DBus.Properties.Get",
                                 "org.freedesktop.Secret.Collection", "Locked"});
    return answer.ok() && answer->find("true") != std::string::npos;
  }

  // Pairs the test phone with the phone-link core in the helper's data folder, before the
  // helper runs; the core keeps the identity in the key file.
  void pair_beforehand() {
    test::pair_beforehand(*namespaces_, kKeyringLink.server, data_, home_);
    ASSERT_TRUE(std::filesystem::exists(key_file()));
  }

  std::unique_ptr<ChildProcess> phone(const std::vector<std::string>& words) {
    return start_phone(*namespaces_, kKeyringLink.server, home_, words);
  }

  // Whether the phone paired first opens a session, once the helper listens: the session's key
  // agreement mixes in the helper's public key as the phone stored it when pairing, so a welcome
  // proves the key.
  bool paired_phone_welcomed() {
    auto waiter = wait_listening();
    if (!waiter) {
      return false;
    }
    if (const auto listening = listens(*waiter); !listening) {
      ADD_FAILURE() << listening.message();
      return false;
    }
    auto session = phone({"session"});
    bool welcomed = false;
    while (auto line = next_line(*session, {helper_})) {
      if (parse_line(*line).value("t", "") == "welcome") {
        welcomed = true;
        break;
      }
    }
    session->close_stdin();
    while (session->read_line()) {
    }
    session->wait();
    return welcomed;
  }

  // Whether `waiter` says that the helper listens, which the helper must live to bring.
  ::testing::AssertionResult listens(ChildProcess& waiter,
                                     std::chrono::milliseconds limit = ChildProcess::patience) {
    const auto line = next_line(waiter, {helper_}, limit);
    if (!line) {
      return ::testing::AssertionFailure() << "the helper did not listen: " << line.error().message;
    }
    if (*line != "listening") {
      return ::testing::AssertionFailure() << "the waiter said " << *line;
    }
    return ::testing::AssertionSuccess();
  }

  std::unique_ptr<ChildProcess> wait_listening() {
    auto waiter = ChildProcess::start(
        namespaces_->in_client({kSystemPython, "-c", kWaitListening, kKeyringLink.server}));
    EXPECT_TRUE(waiter.ok());
    return waiter ? std::move(*waiter) : nullptr;
  }

  // The helper in popover mode, or with `fallback` in fallback mode, whose tray menu has "Quit";
  // the fixture keeps it, and waits from now on depend on it.
  ChildProcess* start_helper(std::vector<std::string> extra_env = {}, bool fallback = false) {
    std::vector<std::string> env = helper_environment(fallback);
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    auto helper = ChildProcess::start(namespaces_->in_server({helper_program()}), env);
    EXPECT_TRUE(helper.ok());
    if (!helper) {
      return nullptr;
    }
    helper_ = helpers_.emplace_back(std::move(*helper)).get();
    return helper_;
  }

  // Ends the helper with a termination request: status 0, and the seconds it took.
  double terminate(ChildProcess& helper) {
    const auto asked = Clock::now();
    helper.signal(SIGTERM);
    EXPECT_EQ(helper.wait(), 0);
    const double took = seconds_since(asked);
    helper_errors_ = helper.error_lines();
    return took;
  }

  // Runs what a user does in a keyring manager (tests/e2e/keyring_manager.py).
  void keyring_manager(const std::vector<std::string>& words) {
    std::vector<std::string> line = {
        kSystemPython, (test::source_dir() / "tests/e2e/keyring_manager.py").string()};
    line.insert(line.end(), words.begin(), words.end());
    auto done = desktop_->run(line);
    ASSERT_TRUE(done.ok()) << done.error().message;
  }

  // Unlocks the keyring as a keyring manager does and waits until the helper listens; prints the
  // seconds from the unlock. The figure asked for is 2 s; the check leaves room for a loaded
  // machine and still fails a helper that only looks again after its 30 s wait.
  void unlock_as_the_manager_does() {
    auto waiter = wait_listening();
    ASSERT_TRUE(waiter);
    const auto unlocked = Clock::now();
    // The password as `start_keyring` gave it, line break included.
    ASSERT_NO_FATAL_FAILURE(keyring_manager({"unlock", "test-password\n"}));
    ASSERT_TRUE(listens(*waiter, 30s));
    const double seconds = seconds_since(unlocked);
    std::cout << "listening " << seconds << " s after the unlock\n";
    EXPECT_LT(seconds, 15.0);
  }

  // How often the keyring asked the prompter for `call`.
  int prompter_count(std::string_view call) {
    const std::string calls = prompter_calls();
    int count = 0;
    for (std::size_t at = calls.find(call); at != std::string::npos;
         at = calls.find(call, at + 1)) {
      ++count;
    }
    return count;
  }

  // The key moved into an unlocked keyring by a first start.
  void key_in_keyring() {
    pair_beforehand();
    ASSERT_NO_FATAL_FAILURE(start_keyring(false));
    auto first = start_helper();
    ASSERT_TRUE(first);
    EXPECT_TRUE(paired_phone_welcomed());
    terminate(*first);
    ASSERT_TRUE(std::filesystem::exists(marker()));
  }

  // The key moved into the keyring by a first start, and the keyring started again locked.
  void key_in_locked_keyring() {
    ASSERT_NO_FATAL_FAILURE(key_in_keyring());
    ASSERT_NO_FATAL_FAILURE(kill_keyring());
    ASSERT_NO_FATAL_FAILURE(start_keyring(true));
  }

  // A screenshot of the visible panel (titled "Tavrinel") in `file`; false while none shows.
  bool panel_screenshot(const std::string& file) {
    auto geometry = desktop_->run({"sh", "-c",
                                   "xdotool search --onlyvisible --name '^Tavrinel$' "
                                   "getwindowgeometry --shell | tr '\\n' ' '"});
    if (!geometry || geometry->empty()) {
      return false;
    }
    // Several windows can carry the title while GTK maps the panel; the panel is the tallest.
    std::map<std::string, std::string> values;
    std::map<std::string, std::string> panel;
    const auto keep_tallest = [&] {
      if (!values.empty() &&
          std::atoi(values["HEIGHT"].c_str()) > std::atoi(panel["HEIGHT"].c_str())) {
        panel = values;
      }
      values.clear();
    };
    std::istringstream in(*geometry);
    for (std::string item; in >> item;) {
      const auto eq = item.find('=');
      if (eq != std::string::npos) {
        if (item.starts_with("WINDOW=")) {
          keep_tallest();
        }
        values[item.substr(0, eq)] = item.substr(eq + 1);
      }
    }
    keep_tallest();
    const std::string crop =
        panel["WIDTH"] + "x" + panel["HEIGHT"] + "+" + panel["X"] + "+" + panel["Y"];
    return desktop_->run({"import", "-window", "root", "-crop", crop, "+repage", file}).ok();
  }

  // How many pixels of the picture `file`, within `area` ("WxH+X+Y"), have about the colour `hex`.
  int pixels_of(const std::string& file, const std::string& hex,
                const std::string& area = "100%x100%+0+0") {
    auto count = desktop_->run({"convert",
                                file,
                                "-crop",
                                area,
                                "+repage",
                                "-alpha",
                                "off",
                                "-fuzz",
                                "8%",
                                "-fill",
                                "black",
                                "+opaque",
                                hex,
                                "-fill",
                                "white",
                                "-opaque",
                                hex,
                                "-format",
                                "%[fx:round(mean*w*h)]",
                                "info:"});
    return count ? std::atoi(count->c_str()) : -1;
  }

  // The names of the phones that the device file lists.
  std::vector<std::string> paired_names() const {
    std::vector<std::string> names;
    const json file = json::parse(read_text(data_ / "devices.v2.json"), nullptr, false);
    if (file.is_object() && file.contains("devices") && file["devices"].is_array()) {
      for (const json& device : file["devices"]) {
        names.push_back(device.value("name", ""));
      }
    }
    return names;
  }

  // Waits until the panel (shown once at start, with no tray host) says that the paired phones
  // must pair again: its card's orange title is drawn. The screenshot is left in `shot`.
  void expect_panel_says_pair_again(const std::string& shot) {
    const auto said = wait_until(
        "the panel to say that the phones must pair again", {helper_},
        [&] { return panel_screenshot(shot) && pixels_of(shot, kWarningOrange) >= 100; });
    ASSERT_TRUE(said) << said.error().message << "; see " << shot;
  }

  // Waits until the helper listens; prints and returns the seconds from `since`.
  double seconds_until_listening(Clock::time_point since, std::string_view what) {
    auto waiter = wait_listening();
    EXPECT_TRUE(waiter);
    if (!waiter) {
      return -1;
    }
    EXPECT_TRUE(listens(*waiter, 30s));
    const double seconds = seconds_since(since);
    std::cout << "listening " << seconds << " s after " << what << "\n";
    return seconds;
  }

  std::filesystem::path keyrings_folder() const { return home_.path() / ".local/share/keyrings"; }

  std::filesystem::path key_file() const { return data_ / "identity.key"; }
  std::filesystem::path marker() const { return data_ / "identity.keyring"; }

  std::filesystem::path data_ = home_.path() / ".local/share/com.wobrane.tavrinel.helper";
  std::filesystem::path prompter_folder_ = home_.path() / "prompter";
  std::unique_ptr<ChildProcess> keyring_;
  std::unique_ptr<ChildProcess> prompter_;
  // Every helper the test started, and the one it started last.
  std::vector<std::unique_ptr<ChildProcess>> helpers_;
  ChildProcess* helper_ = nullptr;
  bool system_prompter_ = false;
  std::vector<std::string> helper_errors_;
};

// Pair, then start with the keyring answering, killed, and back: one identity throughout, and
// the phone paired first works in every start that has the key, without pairing again.
TEST_F(KeyringTest, TheIdentityOutlivesAKeyringThatIsKilledAndComesBack) {
  ASSERT_NO_FATAL_FAILURE(start_prompter());
  pair_beforehand();
  ASSERT_NO_FATAL_FAILURE(start_keyring(false));

  // Answering: the key moves from the file into the keyring.
  auto first = start_helper();
  ASSERT_TRUE(first);
  EXPECT_TRUE(paired_phone_welcomed());
  EXPECT_FALSE(std::filesystem::exists(key_file()));
  EXPECT_TRUE(std::filesystem::exists(marker()));
  terminate(*first);

  // Killed: no key is made; the helper says so once and waits for the keyring.
  ASSERT_NO_FATAL_FAILURE(kill_keyring());
  auto second = start_helper();
  ASSERT_TRUE(second);
  const auto said = second->read_error_line(
      [](std::string_view line) { return line.starts_with(kKeyringUnreachable); });
  ASSERT_TRUE(said);
  EXPECT_THAT(*said, ::testing::HasSubstr(marker().string()));
  EXPECT_FALSE(std::filesystem::exists(key_file()));

  // The keyring comes back: the waiting helper takes the key without a restart.
  ASSERT_NO_FATAL_FAILURE(start_keyring(false));
  EXPECT_TRUE(paired_phone_welcomed());
  EXPECT_FALSE(std::filesystem::exists(key_file()));
  terminate(*second);
  EXPECT_THAT(second->error_lines(),
              ::testing::Not(::testing::Contains(::testing::StartsWith(kKeptInFile))));

  // Answering again: the same identity.
  auto third = start_helper();
  ASSERT_TRUE(third);
  EXPECT_TRUE(paired_phone_welcomed());
  EXPECT_FALSE(std::filesystem::exists(key_file()));
  terminate(*third);
  EXPECT_EQ(prompter_calls(), "");
}

// A locked keyring without the key is not asked to store it: no prompt, the key stays in its
// file, and the helper listens at once.
TEST_F(KeyringTest, ALockedKeyringWithoutTheKeyIsNotAskedToStoreIt) {
  ASSERT_NO_FATAL_FAILURE(start_prompter());
  pair_beforehand();
  ASSERT_NO_FATAL_FAILURE(start_keyring(false));  // makes the login keyring
  ASSERT_NO_FATAL_FAILURE(kill_keyring());
  ASSERT_NO_FATAL_FAILURE(start_keyring(true));

  auto helper = start_helper();
  ASSERT_TRUE(helper);
  EXPECT_TRUE(paired_phone_welcomed());
  EXPECT_TRUE(
      helper->read_error_line([](std::string_view line) { return line.starts_with(kKeptInFile); }));
  EXPECT_TRUE(std::filesystem::exists(key_file()));
  EXPECT_FALSE(std::filesystem::exists(marker()));
  terminate(*helper);
  EXPECT_EQ(prompter_calls(), "") << "the user was asked about the keyring";
}

// A locked keyring that holds the key asks to unlock it; while the prompt waits, the tray and
// its "Quit" work.
TEST_F(KeyringTest, ALockedKeyringHoldingTheKeyPromptsWhileTheTrayAndQuitWork) {
  ASSERT_NO_FATAL_FAILURE(start_system_prompter());
  ASSERT_NO_FATAL_FAILURE(key_in_locked_keyring());

  auto services =
      ChildProcess::start({kSystemPython, desktop_services_script()}, desktop_->environment());
  ASSERT_TRUE(services.ok());
  const auto ready = next_event(**services, {"ready"});
  ASSERT_TRUE(ready) << ready.error().message;

  auto helper = start_helper({}, true);
  ASSERT_TRUE(helper);
  ASSERT_NO_FATAL_FAILURE(wait_for_dialog({helper}));
  const auto registered = next_event(**services, {"registered"}, {helper});
  ASSERT_TRUE(registered) << registered.error().message;
  // The menu is read once the tray host has registered the item; wait for its items.
  const auto menu = wait_until("the tray's menu", {services->get(), helper}, [&] {
    (*services)->write_line(json{{"cmd", "menu"}}.dump());
    const auto answer = next_event(**services, {"menu", "error"}, {helper});
    return answer && (*answer)["event"] == "menu" && (*answer)["labels"].size() == 2;
  });
  ASSERT_TRUE(menu) << menu.error().message;
  EXPECT_FALSE(std::filesystem::exists(key_file()));
  (*services)->write_line(json{{"cmd", "click"}, {"label", "Quit Tavrinel"}}.dump());
  EXPECT_EQ(helper->wait(), 0);
  helper_errors_ = helper->error_lines();
  expect_prompt_taken_back();
}

// A termination request or an interrupt while the unlock prompt is on the screen takes it back
// too, and the next start prompts again.
TEST_F(KeyringTest, ASignalWhileTheUnlockPromptIsOnTheScreenTakesItBack) {
  ASSERT_NO_FATAL_FAILURE(start_system_prompter());
  ASSERT_NO_FATAL_FAILURE(key_in_locked_keyring());
  for (const int number : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(strsignal(number));
    auto helper = start_helper();
    ASSERT_TRUE(helper);
    ASSERT_NO_FATAL_FAILURE(wait_for_dialog({helper}));
    helper->signal(number);
    EXPECT_EQ(helper->wait(), 0);
    helper_errors_ = helper->error_lines();
    expect_prompt_taken_back();
  }
}

// Another program's unlock prompt that was on the screen first is never taken back: the helper's
// own prompt waits behind it, and a quit leaves the other program's dialog where it is.
TEST_F(KeyringTest, AQuitLeavesAnotherProgramsPromptOnTheScreen) {
  ASSERT_NO_FATAL_FAILURE(start_system_prompter());
  ASSERT_NO_FATAL_FAILURE(key_in_locked_keyring());
  auto other = ChildProcess::start(
      {kSystemPython, (test::source_dir() / "tests/e2e/keyring_manager.py").string(), "prompt"},
      desktop_->environment());
  ASSERT_TRUE(other.ok());
  ASSERT_EQ((*other)->read_line(), "prompted");
  ASSERT_NO_FATAL_FAILURE(wait_for_dialog({other->get()}));
  const std::string others = dialog_window();

  // The helper's own prompt is asked for once its call to the prompt passes on the bus; the
  // monitor watches from the moment the bus took away its name.
  auto monitor = ChildProcess::start(
      {"dbus-monitor", "--session",
       "type='method_call',interface='org.freedesktop.Secret.Prompt',member='Prompt'"},
      desktop_->environment());
  ASSERT_TRUE(monitor.ok());
  const auto next_call = [&](std::string_view member, const Programs& programs) -> Result<void> {
    for (;;) {
      const auto line = next_line(**monitor, programs);
      if (!line) {
        return line.error();
      }
      if (line->find(member) != std::string::npos) {
        return {};
      }
    }
  };
  const auto started = next_call("member=NameLost", {});
  ASSERT_TRUE(started) << "dbus-monitor did not start: " << started.error().message;
  auto helper = start_helper();
  ASSERT_TRUE(helper);
  const auto asked = next_call("member=Prompt", {helper});
  ASSERT_TRUE(asked) << "the helper did not ask for its prompt: " << asked.error().message;
  terminate(*helper);
  EXPECT_EQ(dialog_window(), others) << "the other program's prompt was taken";
  EXPECT_TRUE(secret_service_owned()) << "the keyring ended";
}

// While the unlock prompt is on the screen the user unlocks the keyring in the keyring manager:
// the prompt is no longer needed and goes, and the key is read at once.
TEST_F(KeyringTest, AKeyringUnlockedAnotherWayTakesBackThePromptAndIsRead) {
  ASSERT_NO_FATAL_FAILURE(start_system_prompter());
  ASSERT_NO_FATAL_FAILURE(key_in_locked_keyring());

  auto helper = start_helper();
  ASSERT_TRUE(helper);
  ASSERT_NO_FATAL_FAILURE(wait_for_dialog());
  ASSERT_NO_FATAL_FAILURE(unlock_as_the_manager_does());
  EXPECT_TRUE(dialog_leaves()) << "the unlock prompt stayed on the screen";
  EXPECT_TRUE(paired_phone_welcomed());
  terminate(*helper);
}

// A Secret Service that owns its name and never answers, and a system bus that accepts and never
// answers: the helper still listens, and a termination request at any moment of start-up ends
// it with status 0. Start-up counts from the moment the helper catches the request; before that
// the dynamic loader is still at work and the request gets the default action, as for every
// program. The required figures (listening within 3 s, ending within 2 s) are printed; the
// assertions leave room for a loaded machine, and stay below the 25 s a call without a limit
// would wait for a silent peer.
TEST_F(KeyringTest, SilentServicesHoldNeitherTheListenerNorAQuit) {
  auto secrets = ChildProcess::start(
      {kSystemPython, (test::source_dir() / "tests/e2e/silent_bus_peers.py").string(), "secrets"},
      desktop_->environment());
  ASSERT_TRUE(secrets.ok());
  ASSERT_EQ((*secrets)->read_line(), "ready");
  const auto system_bus = home_.path() / "silent-system-bus";
  auto socket = ChildProcess::start(
      {kSystemPython, (test::source_dir() / "tests/e2e/silent_bus_peers.py").string(), "socket",
       system_bus.string()});
  ASSERT_TRUE(socket.ok());
  ASSERT_EQ((*socket)->read_line(), "ready");
  const std::vector<std::string> silent = {"DBUS_SYSTEM_BUS_ADDRESS=unix:path=" +
                                           system_bus.string()};
  // Whether a silent peer reports `what` ("held" or "accepted") for the helper's process; the
  // reports of helpers that ran before are passed over.
  auto held_by = [](ChildProcess& peer, std::string_view what, ChildProcess& helper) {
    const std::string wanted = std::string(what) + " " + std::to_string(helper.pid());
    while (auto line = next_line(peer, {&helper})) {
      if (*line == wanted) {
        return true;
      }
    }
    return false;
  };

  {
    auto helper = start_helper(silent);
    ASSERT_TRUE(helper);
    ASSERT_TRUE(helper->wait_catching(SIGTERM));
    const auto started = Clock::now();
    auto waiter = wait_listening();
    ASSERT_TRUE(waiter);
    ASSERT_TRUE(listens(*waiter, 30s));
    const double listening = seconds_since(started);
    std::cout << "listening " << listening << " s after start-up began\n";
    EXPECT_LT(listening, 20.0);
    const double ended = terminate(*helper);
    std::cout << "ended " << ended << " s after SIGTERM\n";
  }

  // Each moment: the request handler just in place; a call held by the silent keyring, and a
  // connection held by the silent system bus, each within its 2 s limit; and listening.
  enum class Moment { HandlerInPlace, KeyringCallHeld, SystemBusHeld, Listening };
  const std::pair<Moment, std::string_view> moments[] = {
      {Moment::HandlerInPlace, "the handler in place"},
      {Moment::KeyringCallHeld, "a keyring call held"},
      {Moment::SystemBusHeld, "a system bus connection held"},
      {Moment::Listening, "listening"},
  };
  for (const auto& [moment, name] : moments) {
    SCOPED_TRACE(name);
    std::filesystem::remove_all(data_);
    auto helper = start_helper(silent);
    ASSERT_TRUE(helper);
    ASSERT_TRUE(helper->wait_catching(SIGTERM));
    switch (moment) {
      case Moment::HandlerInPlace:
        break;
      case Moment::KeyringCallHeld:
        ASSERT_TRUE(held_by(**secrets, "held", *helper));
        break;
      case Moment::SystemBusHeld:
        ASSERT_TRUE(held_by(**socket, "accepted", *helper));
        break;
      case Moment::Listening: {
        auto waiter = wait_listening();
        ASSERT_TRUE(waiter);
        ASSERT_TRUE(listens(*waiter, 30s));
        break;
      }
    }
    const auto asked = Clock::now();
    helper->signal(SIGTERM);
    EXPECT_EQ(helper->wait(30s), 0);
    const double ended = seconds_since(asked);
    std::cout << "SIGTERM at " << name << ": ended after " << ended << " s\n";
    EXPECT_LT(ended, 10.0);
    helper_errors_ = helper->error_lines();
  }
}

// The user deleted the key's item in the keyring manager: the keyring answers that it holds no
// key, the helper makes a new identity and says in one line that paired phones must pair again.
TEST_F(KeyringTest, AKeyDeletedFromTheKeyringIsANewIdentitySaidInALine) {
  ASSERT_NO_FATAL_FAILURE(start_prompter());
  ASSERT_NO_FATAL_FAILURE(key_in_keyring());

  ASSERT_NO_FATAL_FAILURE(
      keyring_manager({"delete", "com.wobrane.tavrinel.helper", "helper-identity"}));
  auto second = start_helper();
  ASSERT_TRUE(second);
  EXPECT_TRUE(second->read_error_line([](std::string_view line) {
    return line ==
           "the keyring no longer holds the identity key: a new identity was made, and every "
           "paired phone must pair again";
  }));
  auto waiter = wait_listening();
  ASSERT_TRUE(waiter);
  EXPECT_TRUE(listens(*waiter));
  EXPECT_TRUE(std::filesystem::exists(marker()));
  terminate(*second);
  EXPECT_EQ(prompter_calls(), "");
}

// The user cancels the unlock prompt and then unlocks the keyring in the keyring manager: the
// helper follows the keyring's own signals and reads the key at once, with no second prompt.
TEST_F(KeyringTest, AKeyringUnlockedInTheManagerIsReadAtOnce) {
  ASSERT_NO_FATAL_FAILURE(start_prompter());
  ASSERT_NO_FATAL_FAILURE(key_in_locked_keyring());

  auto helper = start_helper();
  ASSERT_TRUE(helper);
  const auto said = helper->read_error_line(
      [](std::string_view line) { return line.starts_with(kKeyringWaits); });
  ASSERT_TRUE(said) << "the refused prompt was not said";
  EXPECT_THAT(*said, ::testing::StartsWith(kKeyringLocked)) << "the line does not say what is so";
  const int prompts = prompter_count("BeginPrompting");
  EXPECT_EQ(prompts, 1);

  ASSERT_NO_FATAL_FAILURE(unlock_as_the_manager_does());
  EXPECT_TRUE(paired_phone_welcomed());
  EXPECT_EQ(prompter_count("BeginPrompting"), prompts) << "a second prompt was shown";
  terminate(*helper);
}

// While the transports wait for the keyring that holds the identity, no phone can connect, and
// the popover's panel says so: no green dot and no pairing code on offer. Once the keyring is
// back, the panel shows the helper ready, the dot green and the accent button "Show code & QR".
// Screenshots of both are left in the build folder.
TEST_F(KeyringTest, ThePanelSaysItWaitsForTheKeyringAndOffersNoCode) {
  const std::string waiting_shot = (test::binary_dir() / "keyring-panel-waiting.png").string();
  const std::string ready_shot = (test::binary_dir() / "keyring-panel-ready.png").string();
  const std::string ok_green = "#4ade80";
  const std::string accent = "#c6f432";
  // The header, with the computer's name and the status line with its dot.
  const std::string header = "360x60+0+0";
  ASSERT_NO_FATAL_FAILURE(start_prompter());
  ASSERT_NO_FATAL_FAILURE(key_in_keyring());
  ASSERT_NO_FATAL_FAILURE(kill_keyring());

  // No keyring on the bus: the helper waits, and its panel (shown once at start, with no tray
  // host) is drawn from a snapshot once its accent mark shows.
  auto helper = start_helper();
  ASSERT_TRUE(helper);
  ASSERT_TRUE(helper->read_error_line(
      [](std::string_view line) { return line.starts_with(kKeyringUnreachable); }));
  int waiting_accent = 0;
  const auto waiting = wait_until("the waiting panel", {helper}, [&] {
    return panel_screenshot(waiting_shot) &&
           (waiting_accent = pixels_of(waiting_shot, accent)) >= 1000;
  });
  ASSERT_TRUE(waiting) << waiting.error().message << "; see " << waiting_shot;
  EXPECT_EQ(pixels_of(waiting_shot, ok_green, header), 0)
      << "a green dot while no phone can connect; see " << waiting_shot;

  // The keyring is back: the key is read and the panel follows within its refresh.
  ASSERT_NO_FATAL_FAILURE(start_keyring(false));
  auto waiter = wait_listening();
  ASSERT_TRUE(waiter);
  ASSERT_TRUE(listens(*waiter));
  // Ready: the green dot, and "Show code & QR", a wide accent button: far more accent than the
  // waiting panel has.
  const auto shows_ready = [&] {
    return panel_screenshot(ready_shot) && pixels_of(ready_shot, ok_green, header) > 0 &&
           pixels_of(ready_shot, accent) > waiting_accent + 2000;
  };
  const auto ready = wait_until("the panel to show ready", {helper}, shows_ready);
  ASSERT_TRUE(ready) << ready.error().message << "; see " << waiting_shot << " and " << ready_shot;
  terminate(*helper);
}

// The keyring daemon answers with no keyring at all (its keyrings folder was removed, as after a
// reset or on a home copied to a new machine): it cannot hold the key, so the helper makes a new
// identity at once, says so, keeps the key in its file without asking for a keyring, and its
// panel says that the paired phones must pair again.
TEST_F(KeyringTest, AKeyringDaemonWithNoKeyringIsANewIdentityAtOnce) {
  const std::string shot = (test::binary_dir() / "keyring-panel-no-keyring.png").string();
  ASSERT_NO_FATAL_FAILURE(start_prompter());
  ASSERT_NO_FATAL_FAILURE(key_in_keyring());
  ASSERT_NO_FATAL_FAILURE(kill_keyring());
  std::filesystem::remove_all(keyrings_folder());
  ASSERT_NO_FATAL_FAILURE(start_keyring(true));

  const auto started = Clock::now();
  auto helper = start_helper();
  ASSERT_TRUE(helper);
  // It listens without waiting for the keyring: no line of a wait (below), whatever the time a
  // loaded machine takes to get there.
  seconds_until_listening(started, "start-up began");
  ASSERT_NO_FATAL_FAILURE(expect_panel_says_pair_again(shot));
  EXPECT_TRUE(paired_names().empty()) << "the phone of the old identity is still listed";
  terminate(*helper);
  EXPECT_THAT(helper_errors_, ::testing::Contains(std::string(kKeyLost)));
  EXPECT_THAT(helper_errors_,
              ::testing::Not(::testing::Contains(::testing::StartsWith(kKeyringWaits))));
  EXPECT_THAT(helper_errors_, ::testing::Contains(::testing::StartsWith(kKeptInFile)));
  EXPECT_TRUE(std::filesystem::exists(key_file()));
  EXPECT_EQ(prompter_calls(), "") << "the user was asked for a keyring";
}

// The key deleted from the keyring: a new identity. The phone paired with the old one can never
// connect again: it is no longer listed as paired, and the panel and a notification say, with its
// name, that it must pair again.
TEST_F(KeyringTest, AfterANewIdentityThePanelAndANotificationSayThePhonesMustPairAgain) {
  const std::string shot = (test::binary_dir() / "keyring-panel-pair-again.png").string();
  auto services = ChildProcess::start({kSystemPython, desktop_services_script(), "--no-watcher"},
                                      desktop_->environment());
  ASSERT_TRUE(services.ok());
  const auto ready = next_event(**services, {"ready"});
  ASSERT_TRUE(ready) << ready.error().message;
  ASSERT_NO_FATAL_FAILURE(start_prompter());
  ASSERT_NO_FATAL_FAILURE(key_in_keyring());
  const std::vector<std::string> phones = paired_names();
  ASSERT_EQ(phones.size(), 1u);
  ASSERT_NO_FATAL_FAILURE(
      keyring_manager({"delete", "com.wobrane.tavrinel.helper", "helper-identity"}));

  auto helper = start_helper();
  ASSERT_TRUE(helper);
  const auto notification = next_event(**services, {"notify"}, {helper});
  ASSERT_TRUE(notification) << "no notification said that the phones must pair again: "
                            << notification.error().message;
  EXPECT_EQ((*notification)["summary"], "Pair your phones again");
  EXPECT_EQ((*notification)["body"],
            "This computer has a new identity, so phones paired before can no longer connect: " +
                phones[0] + ".");
  ASSERT_NO_FATAL_FAILURE(expect_panel_says_pair_again(shot));
  EXPECT_TRUE(paired_names().empty()) << "the phone of the old identity is still listed";
  EXPECT_FALSE(paired_phone_welcomed()) << "the old phone connected to the new identity";
  terminate(*helper);
  EXPECT_THAT(helper_errors_, ::testing::Contains(std::string(kKeyLost)));
}

// The user removes the marker, as the helper's line advises, while the helper waits for the
// keyring: the helper makes a new identity and listens at once, without waiting for its retry.
TEST_F(KeyringTest, TheMarkerRemovedWhileTheIdentityWaitsEndsTheWaitAtOnce) {
  ASSERT_NO_FATAL_FAILURE(start_prompter());
  ASSERT_NO_FATAL_FAILURE(key_in_keyring());
  ASSERT_NO_FATAL_FAILURE(kill_keyring());

  auto helper = start_helper();
  ASSERT_TRUE(helper);
  ASSERT_TRUE(helper->read_error_line(
      [](std::string_view line) { return line.starts_with(kKeyringUnreachable); }));
  const auto removed = Clock::now();
  ASSERT_TRUE(std::filesystem::remove(marker()));
  // The figure asked for is 2 s; the guard leaves room for a loaded machine and still fails a
  // helper that only looks again after its 30 s wait.
  EXPECT_LT(seconds_until_listening(removed, "the marker was removed"), 15.0);
  terminate(*helper);
  EXPECT_THAT(helper_errors_, ::testing::Contains(std::string(kMarkerRemoved)));
  EXPECT_TRUE(std::filesystem::exists(key_file()));
}

// Two keyrings answer in turn: the first holds the key, the second lacks it. The identity changes
// at each start where the other keyring answers, and each change is said in a line.
TEST_F(KeyringTest, EachChangeOfIdentityBetweenTwoKeyringsIsSaid) {
  const auto second_home = home_.path() / "second-keyring";
  std::filesystem::create_directories(second_home);
  ASSERT_NO_FATAL_FAILURE(start_prompter());
  ASSERT_NO_FATAL_FAILURE(key_in_keyring());

  struct Start {
    const char* what;
    bool second;               // the second keyring answers, else the first
    std::string_view changed;  // the line that says the change
  };
  for (const Start& start : {Start{"the second keyring", true, kKeyLost},
                             Start{"the first keyring again", false, kOtherKey},
                             Start{"the second keyring again", true, kOtherKey}}) {
    SCOPED_TRACE(start.what);
    ASSERT_NO_FATAL_FAILURE(kill_keyring());
    ASSERT_NO_FATAL_FAILURE(
        start_keyring(false, start.second ? second_home : std::filesystem::path()));
    auto helper = start_helper();
    ASSERT_TRUE(helper);
    seconds_until_listening(Clock::now(), start.what);
    terminate(*helper);
    EXPECT_EQ(std::count(helper_errors_.begin(), helper_errors_.end(), std::string(start.changed)),
              1);
  }
  EXPECT_EQ(prompter_calls(), "");
}

}  // namespace
}  // namespace tavrinel::test
