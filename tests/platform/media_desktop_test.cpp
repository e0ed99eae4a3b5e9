// Now playing and volume for real on a Linux desktop: a private D-Bus session with a test MPRIS
// player (python3-dbus), and a PulseAudio server with a null sink, both started by the test
// with HOME, XDG_RUNTIME_DIR and the bus address pointing into a temporary folder. The user's
// own session, sound server and players are never reached.

#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>

#include "platform/script_runner/pulse_sound.h"
#include "platform/script_runner/script_runner.h"
#include "src/media.h"
#include "src/script_runner.h"
#include "testing/session_harness.h"
#include "testing/test_dirs.h"
#include "tests/e2e/child_process.h"
#include "tests/e2e/temp_home.h"

namespace tavrinel {
namespace {

using namespace std::chrono_literals;
using test::ChildProcess;

bool in_ci() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && *ci != '\0';
}

// A service this machine cannot start skips the test, except in CI, where it fails.
#define SKIP_UNLESS_CI(reason)  \
  do {                        \
    if (in_ci()) {            \
      FAIL() << (reason);     \
    }                         \
    GTEST_SKIP() << (reason); \
  } while (false)

// Waits for a condition that should soon hold: a guard against a hanging test, not a measure.
template <class Condition>
bool eventually(Condition condition) {
  const auto until = std::chrono::steady_clock::now() + test::kHangGuard;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > until) {
      return false;
    }
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

class DesktopMedia : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto run = home_.path() / "run";
    std::filesystem::create_directories(run);
    ::chmod(run.c_str(), 0700);
    for (const std::string& entry : home_.environment()) {
      const auto equals = entry.find('=');
      ::setenv(entry.substr(0, equals).c_str(), entry.substr(equals + 1).c_str(), 1);
    }
    ::setenv("XDG_RUNTIME_DIR", run.c_str(), 1);
    ::setenv("PULSE_SERVER", ("unix:" + (run / "pulse" / "native").string()).c_str(), 1);
    ::unsetenv("DISPLAY");

    const std::string bus_address = "unix:path=" + (home_.path() / "bus").string();
    auto bus = ChildProcess::start(
        {"dbus-daemon", "--session", "--nofork", "--print-address=1", "--address=" + bus_address});
    if (!bus) {
      SKIP_UNLESS_CI("no dbus-daemon: " + bus.error().message);
    }
    bus_ = std::move(*bus);
    const auto address = bus_->read_line();
    if (!address) {
      SKIP_UNLESS_CI("the private dbus-daemon did not start");
    }
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address->c_str(), 1);

    // The daemon warns when it runs as root (as CI does) and goes on.
    auto pulse = ChildProcess::start({"pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1",
                                      "--use-pid-file=no", "--disable-shm=yes",
                                      "--load=module-native-protocol-unix",
                                      "--load=module-null-sink sink_name=tavrinel_test_sink"});
    if (!pulse) {
      SKIP_UNLESS_CI("no PulseAudio server: " + pulse.error().message);
    }
    pulse_ = std::move(*pulse);
    if (!eventually([] { return platform::read_default_sink(500ms).has_value(); })) {
      SKIP_UNLESS_CI("the PulseAudio server with a null sink did not come up");
    }
  }

  void TearDown() override {
    players_.clear();
    pulse_.reset();
    bus_.reset();
  }

  // Starts a test player named org.mpris.MediaPlayer2.<name>.
  ChildProcess& start_player(const std::string& name) {
    auto player = ChildProcess::start(
        {"/usr/bin/python3", (test::source_dir() / "tests/platform/mpris_test_player.py").string(),
         name});
    EXPECT_TRUE(player) << (player ? "" : player.error().message);
    players_.push_back(std::move(*player));
    EXPECT_EQ(players_.back()->read_line(), "ready");
    return *players_.back();
  }

  static void tell(ChildProcess& player, const std::string& command) {
    ASSERT_TRUE(player.write_line(command));
    ASSERT_EQ(player.read_line(), "ok");
  }

  // The volume as another client (pactl) reads it from the server.
  static std::string pactl_volume() {
    auto pactl = ChildProcess::start({"pactl", "get-sink-volume", "@DEFAULT_SINK@"});
    if (!pactl) {
      return "";
    }
    const auto line = (*pactl)->read_line();
    return line.value_or("");
  }

  test::TempHome home_;
  std::unique_ptr<ChildProcess> bus_;
  std::unique_ptr<ChildProcess> pulse_;
  std::vector<std::unique_ptr<ChildProcess>> players_;
};

TEST_F(DesktopMedia, VolumeAndMuteThroughTheSoundServer) {
  auto runner = std::shared_ptr<platform::ScriptRunner>(platform::make_desktop_script_runner());
  ScriptVolumeControl volume(runner);

  volume.set_output_volume(35);
  NowPlaying now = query_now_playing(*runner);
  EXPECT_EQ(now.volume, 35);
  EXPECT_EQ(now.muted, false);
  EXPECT_NE(pactl_volume().find(" 35% "), std::string::npos) << pactl_volume();

  ASSERT_EQ(test::run_command({"pactl", "set-sink-mute", "@DEFAULT_SINK@", "1"}).status, 0);
  EXPECT_EQ(query_now_playing(*runner).muted, true);

  // Above 100 is taken as 100, and setting the volume unmutes.
  volume.set_output_volume(250);
  now = query_now_playing(*runner);
  EXPECT_EQ(now.volume, 100);
  EXPECT_EQ(now.muted, false);

  // A sink boosted past the normal volume still reports 100.
  ASSERT_EQ(test::run_command({"pactl", "set-sink-volume", "@DEFAULT_SINK@", "150%"}).status, 0);
  EXPECT_EQ(query_now_playing(*runner).volume, 100);

  // Scripts the desktop does not answer fail, as the tool fails them.
  EXPECT_EQ(run_osascript(*runner, "set volume output volume 101 without output muted"),
            std::nullopt);
  EXPECT_EQ(run_osascript(*runner, "do shell script \"true\""), std::nullopt);
  EXPECT_EQ(run_osascript(*runner, player_script("Safari")), std::nullopt);
}

TEST_F(DesktopMedia, PlayersAnswerTheTrackScripts) {
  auto runner = platform::make_desktop_script_runner();
  EXPECT_EQ(query_now_playing(*runner).title, std::nullopt);
  // No player runs: asking one fails.
  EXPECT_EQ(run_osascript(*runner, player_script("Music")), std::nullopt);

  ChildProcess& other = start_player("vlc");
  ChildProcess& spotify = start_player("spotify");
  tell(other, "play Line\\none\tBand");
  EXPECT_EQ(run_osascript(*runner, player_script("Music")), "Line one\nBand\nplaying");
  EXPECT_EQ(run_osascript(*runner, player_script("Spotify")), "");

  tell(spotify, "play Tune\tGroup");
  tell(spotify, "pause");
  NowPlaying now = query_now_playing(*runner);
  EXPECT_EQ(now.app, "Music");
  EXPECT_EQ(now.title, "Line one");
  tell(spotify, "play Tune\tGroup");
  now = query_now_playing(*runner);
  EXPECT_EQ(now.app, "Spotify");
  EXPECT_EQ(now.title, "Tune");
  EXPECT_EQ(now.artist, "Group");
  EXPECT_EQ(now.playing, true);
}

TEST_F(DesktopMedia, APlayerShowsUpAsThePhonesNowPushWithinThePollersPeriod) {
  SessionTimings timings;
  timings.inactivity_limit = std::chrono::hours(1);
  test::SessionHarness harness(timings);
  auto runner = std::shared_ptr<platform::ScriptRunner>(platform::make_desktop_script_runner());
  harness.runtime.spawn(poll_now_playing(
      std::move(harness.now_playing), harness.media_refresh,
      [runner] { return query_now_playing(*runner); }, harness.runtime.blocking(), harness.clock));
  test::TestPhone phone("Test phone");
  test::PhoneLink link = harness.open_link(Transport::Wifi);
  ASSERT_TRUE(harness.pair_and_connect(phone, link));

  // One turn of the poller: whatever it waits for (the 2 s period of a running session, or the
  // pause after a nudge), the clock passes it; then the "now" pushes that came are read.
  auto next_now = [&](auto wanted) -> std::optional<nlohmann::json> {
    for (int turn = 0; turn < 20; ++turn) {
      if (!harness.clock->wait_for_sleepers(250ms)) {
        return std::nullopt;
      }
      harness.clock->advance(2s);
      std::this_thread::sleep_for(50ms);
      while (auto text = link.try_receive()) {
        auto message = phone.open(*text);
        if (message && (*message)["t"] == "now" && wanted(*message)) {
          return *message;
        }
      }
    }
    return std::nullopt;
  };

  ChildProcess& player = start_player("testplayer");
  tell(player, "play Song\tBand");
  auto now = next_now([](const nlohmann::json& m) { return m["title"] == "Song"; });
  ASSERT_TRUE(now);
  EXPECT_EQ((*now)["artist"], "Band");
  EXPECT_EQ((*now)["app"], "Music");
  EXPECT_EQ((*now)["playing"], true);
  EXPECT_TRUE((*now)["volume"].is_number());

  tell(player, "pause");
  now = next_now([](const nlohmann::json& m) { return m["playing"] == false; });
  ASSERT_TRUE(now);
  EXPECT_EQ((*now)["title"], "Song");

  tell(player, "stop");
  now = next_now([](const nlohmann::json& m) { return m["title"].is_null(); });
  ASSERT_TRUE(now);
  EXPECT_TRUE((*now)["artist"].is_null());
  EXPECT_TRUE((*now)["app"].is_null());
  EXPECT_TRUE((*now)["playing"].is_null());
  EXPECT_TRUE((*now)["volume"].is_number());
  link.close();
  EXPECT_TRUE(link.wait_ended());
}

// A session bus that accepts connections and never says a word: each connection is held open,
// unread, until the bus goes.
class SilentBus {
 public:
  explicit SilentBus(const std::filesystem::path& path) {
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (listener_ < 0 ||
        ::bind(listener_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 16) != 0) {
      return;
    }
    address_ = "unix:path=" + path.string();
    path_ = path;
    accepter_ = std::thread([this] {
      for (int fd; (fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) {
        std::lock_guard lock(mutex_);
        if (stopping_) {
          ::close(fd);
          return;
        }
        held_.push_back(fd);
      }
    });
  }
  ~SilentBus() {
    if (accepter_.joinable()) {
      {
        std::lock_guard lock(mutex_);
        stopping_ = true;
      }
      // One last connection wakes the accepting thread.
      const int wake = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      std::strncpy(address.sun_path, path_.c_str(), sizeof address.sun_path - 1);
      (void)::connect(wake, reinterpret_cast<const sockaddr*>(&address), sizeof address);
      accepter_.join();
      ::close(wake);
    }
    ::close(listener_);
    for (int fd : held_) {
      ::close(fd);
    }
  }
  const std::string& address() const { return address_; }
  std::size_t connections() {
    std::lock_guard lock(mutex_);
    return held_.size();
  }

 private:
  int listener_ = -1;
  std::filesystem::path path_;
  std::string address_;
  std::thread accepter_;
  std::mutex mutex_;
  bool stopping_ = false;
  std::vector<int> held_;
};

// Against a bus that never answers, each now-playing query fails at its own limit, well within
// the blocking pool's job limit, so that no query overruns and the pool never grows a thread for
// it: the other blocking jobs ("apps", "open", "icon", volume) keep theirs.
TEST(DesktopMediaStalledBus, TheQueryFailsAtItsLimitAndThePoolDoesNotGrow) {
  test::TempHome home;
  ::setenv("XDG_RUNTIME_DIR", home.path().c_str(), 1);
  ::setenv("PULSE_SERVER", ("unix:" + (home.path() / "no-pulse").string()).c_str(), 1);
  ::unsetenv("DISPLAY");
  rt::Runtime runtime(1, 1);
  // Declared after the run time, so it goes first and frees a query that waits on it for ever.
  SilentBus bus(home.path() / "silent-bus");
  ASSERT_FALSE(bus.address().empty());
  ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), 1);

  auto runner = std::shared_ptr<platform::ScriptRunner>(platform::make_desktop_script_runner());
  const std::size_t threads = runtime.blocking().threads();
  for (int query = 0; query < 2; ++query) {
    auto answer =
        runtime.block_on(runtime.blocking().run([runner] { return query_now_playing(*runner); }));
    ASSERT_TRUE(answer) << "query " << query << " overran the pool's job limit";
    EXPECT_EQ(answer->title, std::nullopt);
    EXPECT_EQ(runtime.blocking().threads(), threads);
  }
  EXPECT_GE(bus.connections(), 1u) << "the query never reached the bus";
}

}  // namespace
}  // namespace tavrinel
