// Now playing and volume through a fake script runner: the exact scripts, how their answers
// become a `NowPlaying`, the volume setter's single slot, and the poller's rhythm on a manual
// clock.

#include "src/media.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <thread>

#include "platform/script_runner/fake_script_runner.h"
#include "src/runtime/runtime.h"
#include "src/script_runner.h"
#include "testing/manual_session_clock.h"
#include "testing/session_fakes.h"

namespace tavrinel {
namespace {

using platform::FakeScriptRunner;
using namespace std::chrono_literals;

TEST(MediaScripts, AreTheExactBytes) {
  EXPECT_EQ(kNowPlayingScript.size(), 226u);
  // The script prints four lines in a fixed order: volume, muted, Spotify running, Music running.
  // The query reads them by place, so a changed order would mix them up.
  EXPECT_EQ(kNowPlayingScript,
            "set vs to get volume settings\n"
            "return ((output volume of vs) as text) & linefeed & ((output muted of vs) as text) & "
            "linefeed & ((application \"Spotify\" is running) as text) & linefeed & "
            "((application \"Music\" is running) as text)");
  // `tell application` starts a player that is not running, so this script is meant for one that
  // the first script reported as running. A stopped player prints nothing, which reads as no
  // track.
  EXPECT_EQ(player_script("Spotify"),
            "tell application \"Spotify\"\n"
            "if player state is stopped then return \"\"\n"
            "return (name of current track) & linefeed & (artist of current track) & linefeed & "
            "(player state as text)\n"
            "end tell");
  EXPECT_EQ(player_script("Music").substr(0, 24), "tell application \"Music\"");
  // `without output muted` lifts a mute along with setting the new level. Levels above 100 are
  // sent as 100.
  EXPECT_EQ(volume_script(0), "set volume output volume 0 without output muted");
  EXPECT_EQ(volume_script(100), "set volume output volume 100 without output muted");
  EXPECT_EQ(volume_script(101), "set volume output volume 100 without output muted");
  EXPECT_EQ(volume_script(255), "set volume output volume 100 without output muted");
}

// A line feed ends a line and does not open one, so "a\n" is one line, "\n" is one empty line and
// "" is none. A carriage return goes only together with the line feed after it; alone it is part
// of the text.
TEST(MediaScripts, SplitLinesAndVolumeNumbers) {
  using Lines = std::vector<std::string_view>;
  EXPECT_EQ(split_lines(""), Lines{});
  EXPECT_EQ(split_lines("a"), Lines{"a"});
  EXPECT_EQ(split_lines("a\n"), Lines{"a"});
  EXPECT_EQ(split_lines("a\r\nb\r\n\nc"), (Lines{"a", "b", "", "c"}));
  EXPECT_EQ(split_lines("\n"), Lines{""});
  EXPECT_EQ(split_lines("a\rb"), Lines{"a\rb"});

  // Accepted is one optional plus sign, then digits only, with a value up to 255. 256 is the first
  // one too large, and the long row of nines checks that a value beyond 64 bits is refused and not
  // wrapped round.
  EXPECT_EQ(parse_volume("0"), 0);
  EXPECT_EQ(parse_volume("+7"), 7);
  EXPECT_EQ(parse_volume("255"), 255);
  EXPECT_EQ(parse_volume("007"), 7);
  for (std::string_view bad :
       {"", "+", "256", "300", "-5", " 5", "5 ", "five", "1e2", "++1", "99999999999999999999"}) {
    EXPECT_EQ(parse_volume(bad), std::nullopt) << bad;
  }
}

TEST(RunOsascript, DecodesLossilyAndTrims) {
  FakeScriptRunner runner;
  runner.answer("a", "  42\n");
  runner.answer("b", "");
  // The escaped bytes are U+00A0 and U+2003: trimming covers Unicode white space, not just the
  // ASCII kind.
  runner.answer("c", "\xC2\xA0 x \xE2\x80\x83\n\t");
  // FF cannot occur in UTF-8 and becomes U+FFFD (EF BF BD), while the valid C3 A9 before it is
  // kept.
  runner.answer("d", "caf\xC3\xA9 \xFF\n");
  runner.answer("e", std::nullopt);
  EXPECT_EQ(run_osascript(runner, "a"), "42");
  EXPECT_EQ(run_osascript(runner, "b"), "");
  EXPECT_EQ(run_osascript(runner, "c"), "x");
  EXPECT_EQ(run_osascript(runner, "d"), "caf\xC3\xA9 \xEF\xBF\xBD");
  EXPECT_EQ(run_osascript(runner, "e"), std::nullopt);
  EXPECT_EQ(run_osascript(runner, "not answered"), std::nullopt);
}

// One row: what the tool prints for the first script and for each player (nothing = the script
// fails; a player left out of the table is never expected to be asked), and the result.
struct QueryCase {
  const char* name;
  std::optional<std::string> first;
  // The outer optional says whether this player is asked, the inner one whether its script
  // succeeds. An outer value with an empty inner one is a player that is asked and fails. `music`
  // works likewise.
  std::optional<std::optional<std::string>> spotify;
  std::optional<std::optional<std::string>> music;
  NowPlaying expected;
};

NowPlaying playing(std::string title, std::optional<std::string> artist, std::string app,
                   bool is_playing, std::optional<std::uint8_t> volume, std::optional<bool> muted) {
  return NowPlaying{std::move(title), std::move(artist), std::move(app), is_playing, volume, muted};
}

// The result when no player has a track: title, artist and app keep their defaults, and volume and
// mute are still reported.
NowPlaying levels(std::optional<std::uint8_t> volume, std::optional<bool> muted) {
  NowPlaying value;
  value.volume = volume;
  value.muted = muted;
  return value;
}

// A playing player beats a paused one, and Spotify wins a tie. In "only music plays" Spotify is
// paused and Music plays, so Music's track is taken. "both play" still lists an answer for Music,
// as both running players are asked before the choice.
TEST(QueryNowPlaying, CasesThroughTheScriptRunner) {
  const std::vector<QueryCase> cases = {
      {"spotify paused, music not running", "35\nfalse\ntrue\nfalse\n",
       std::optional<std::string>("Title\nArtist\npaused\n"), std::nullopt,
       playing("Title", "Artist", "Spotify", false, 35, false)},
      {"only music plays", "20\ntrue\ntrue\ntrue\n", std::optional<std::string>("S\nA\npaused\n"),
       std::optional<std::string>("M\nB\nplaying\n"), playing("M", "B", "Music", true, 20, true)},
      {"both play", "20\nfalse\ntrue\ntrue\n", std::optional<std::string>("S\nA\nplaying\n"),
       std::optional<std::string>("M\nB\nplaying\n"),
       playing("S", "A", "Spotify", true, 20, false)},
      {"both paused", "20\nfalse\ntrue\ntrue\n", std::optional<std::string>("S\nA\npaused\n"),
       std::optional<std::string>("M\nB\npaused\n"),
       playing("S", "A", "Spotify", false, 20, false)},
      {"title only", "60\nfalse\ntrue\nfalse\n", std::optional<std::string>("Only a title\n"),
       std::nullopt, playing("Only a title", std::nullopt, "Spotify", false, 60, false)},
      {"empty artist line", "60\nfalse\nfalse\ntrue\n", std::nullopt,
       std::optional<std::string>("T\n\nplaying"),
       playing("T", std::nullopt, "Music", true, 60, false)},
      {"a single line", "50\n", std::nullopt, std::nullopt, levels(50, std::nullopt)},
      {"plus sign", "+7\nfalse\n", std::nullopt, std::nullopt, levels(7, false)},
      {"too loud", "300\nfalse\nfalse\nfalse", std::nullopt, std::nullopt,
       levels(std::nullopt, false)},
      {"missing value", "missing value\nmissing value\nfalse\nfalse", std::nullopt, std::nullopt,
       levels(std::nullopt, false)},
      {"empty output", "", std::nullopt, std::nullopt, NowPlaying{}},
      {"the tool fails", std::nullopt, std::nullopt, std::nullopt, NowPlaying{}},
      {"carriage returns", "40\r\ntrue\r\ntrue\r\nfalse\r\n",
       std::optional<std::string>("T\r\nA\r\nplaying\r\n"), std::nullopt,
       playing("T", "A", "Spotify", true, 40, true)},
      {"spotify stopped, music paused", "40\nfalse\ntrue\ntrue\n", std::optional<std::string>(""),
       std::optional<std::string>("M\nB\npaused"), playing("M", "B", "Music", false, 40, false)},
      {"spotify fails, music plays", "40\nfalse\ntrue\ntrue\n",
       std::optional<std::optional<std::string>>(std::optional<std::string>()),
       std::optional<std::string>("M\nB\nplaying"), playing("M", "B", "Music", true, 40, false)},
      // The whole output is trimmed before it is split, so the title line cannot be empty.
      {"leading line break", "40\nfalse\ntrue\nfalse\n", std::optional<std::string>("\nA\nplaying"),
       std::nullopt, playing("A", "playing", "Spotify", false, 40, false)},
      {"white space only", "40\nfalse\ntrue\nfalse\n", std::optional<std::string>(" \n \n"),
       std::nullopt, levels(40, false)},
      {"running is not exactly true", "40\nfalse\nTrue\nyes\n", std::nullopt, std::nullopt,
       levels(40, false)},
      {"padded output", "  12\nfalse\ntrue\nfalse  \n\n",
       std::optional<std::string>(" T \nA\nplaying"), std::nullopt,
       playing("T ", "A", "Spotify", true, 12, false)},
  };
  for (const QueryCase& c : cases) {
    SCOPED_TRACE(c.name);
    FakeScriptRunner runner;
    runner.answer(std::string(kNowPlayingScript), c.first);
    std::vector<std::string> expected_scripts{std::string(kNowPlayingScript)};
    if (c.spotify) {
      runner.answer(player_script("Spotify"), *c.spotify);
      expected_scripts.push_back(player_script("Spotify"));
    }
    if (c.music) {
      runner.answer(player_script("Music"), *c.music);
      expected_scripts.push_back(player_script("Music"));
    }
    EXPECT_EQ(query_now_playing(runner), c.expected);
    // The whole list is compared, so asking a player that is not running, asking twice or asking
    // in another order fails the row even if the result is right.
    EXPECT_EQ(runner.scripts(), expected_scripts);
  }
}

// A runner whose first script blocks until released, so requests pile up behind it.
class GatedRunner final : public platform::ScriptRunner {
 public:
  // The script is recorded before the wait, so wait_for_scripts(1) returns while it is still
  // running. Waiting gives up the mutex, which lets open() and scripts() in. Once open, the gate
  // stays open and later scripts return at once.
  std::optional<std::string> run(std::string_view script) override {
    std::unique_lock lock(mutex_);
    scripts_.emplace_back(script);
    changed_.notify_all();
    changed_.wait(lock, [&] { return open_; });
    return "";
  }
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  bool wait_for_scripts(std::size_t count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, test::kHangGuard, [&] { return scripts_.size() >= count; });
  }
  std::vector<std::string> scripts() {
    std::lock_guard lock(mutex_);
    return scripts_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
  std::vector<std::string> scripts_;
};

TEST(ScriptVolumeControl, ClampsAndKeepsOnlyTheNewestWantedValue) {
  auto runner = std::make_shared<GatedRunner>();
  ScriptVolumeControl control(runner);
  // This call blocks in the runner until the gate opens, so it needs its own thread. Waiting for
  // its script makes sure that 5 holds the slot before the next values come.
  std::thread first([&] { control.set_output_volume(5); });
  ASSERT_TRUE(runner->wait_for_scripts(1));
  // These return at once: a setter is running and takes the newest value when it is done.
  control.set_output_volume(10);
  control.set_output_volume(20);
  control.set_output_volume(250);
  EXPECT_EQ(runner->scripts().size(), 1u);
  runner->open();
  first.join();
  // The call that set 5 goes on with the newest value before it returns, so the list is complete
  // after the join. 10 and 20 were overwritten, and 250 is clamped to 100.
  EXPECT_EQ(runner->scripts(), (std::vector<std::string>{volume_script(5), volume_script(100)}));
  EXPECT_EQ(runner->scripts().back(), "set volume output volume 100 without output muted");

  control.set_output_volume(42);
  EXPECT_EQ(runner->scripts().back(), "set volume output volume 42 without output muted");
}

// Counts the queries and answers each with the value set for it.
class CountingQuery {
 public:
  // Count and answer are handled under one lock, so after wait_for_count(n) the n-th query has its
  // answer and set_answer affects later ones. The count says nothing about publishing, which comes
  // after the query.
  NowPlaying operator()() {
    std::lock_guard lock(mutex_);
    ++count_;
    changed_.notify_all();
    return answer_;
  }
  void set_answer(NowPlaying value) {
    std::lock_guard lock(mutex_);
    answer_ = std::move(value);
  }
  bool wait_for_count(int count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, test::kHangGuard, [&] { return count_ >= count; });
  }
  int count() {
    std::lock_guard lock(mutex_);
    return count_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int count_ = 0;
  NowPlaying answer_;
};

TEST(PollNowPlaying, WaitsTenSecondsIdleTwoWithSessionsAndAQuarterSecondAfterANudge) {
  rt::Runtime runtime;
  auto clock = std::make_shared<test::ManualSessionClock>();
  auto refresh = std::make_shared<MediaRefresh>();
  auto query = std::make_shared<CountingQuery>();
  query->set_answer(levels(30, false));
  auto [sender, context_receiver] = rt::watch(NowPlaying{});
  runtime.spawn(poll_now_playing(
      std::move(sender), refresh, [query] { return (*query)(); }, runtime.blocking(), clock));

  // The first query runs at once and its value is published.
  ASSERT_TRUE(query->wait_for_count(1));
  // Waiting for the poller's next sleep does two things: the first value has been published by
  // then, and the sleep is registered before the clock moves. A sleep begun after an advance would
  // end later than the test counts on.
  ASSERT_TRUE(clock->wait_for_sleepers(10s));
  EXPECT_TRUE(context_receiver.has_changed());
  EXPECT_EQ(context_receiver.borrow_and_update(), levels(30, false));

  // No session: the wait is 10 s.
  clock->advance(10s - 1ms);
  ASSERT_TRUE(clock->wait_for_sleepers(1ms));
  EXPECT_EQ(query->count(), 1);
  clock->advance(1ms);
  ASSERT_TRUE(query->wait_for_count(2));

  // The same answer again wakes no receiver.
  ASSERT_TRUE(clock->wait_for_sleepers(10s));
  EXPECT_FALSE(context_receiver.has_changed());

  // A session starts: the next wait chosen is 2 s.
  NowPlayingReceiver session_receiver = context_receiver;
  // The copied receiver is a second one, and with it the poller chooses 2 s where a lone receiver
  // gave 10 s. The sleep already under way keeps its length, so the clock must still move the full
  // 10 s before the shorter wait shows.
  clock->advance(10s);
  ASSERT_TRUE(query->wait_for_count(3));
  ASSERT_TRUE(clock->wait_for_sleepers(2s));
  clock->advance(2s);
  ASSERT_TRUE(query->wait_for_count(4));

  // A nudge ends the wait, then 250 ms pass before the query. The clock first moves to 200 ms
  // before the end of the 2 s wait, so the only sleep that reaches 250 ms ahead is the pause
  // after the nudge.
  query->set_answer(levels(31, false));
  ASSERT_TRUE(clock->wait_for_sleepers(2s));
  clock->advance(1800ms);
  refresh->notify();
  ASSERT_TRUE(clock->wait_for_sleepers(250ms));
  EXPECT_EQ(query->count(), 4);
  // After 249 ms of the pause 1 ms is left, so the count must still be 4; the last step makes it
  // 5.
  clock->advance(249ms);
  ASSERT_TRUE(clock->wait_for_sleepers(1ms));
  EXPECT_EQ(query->count(), 4);
  clock->advance(1ms);
  ASSERT_TRUE(query->wait_for_count(5));
  ASSERT_TRUE(clock->wait_for_sleepers(2s));
  EXPECT_TRUE(session_receiver.has_changed());
  EXPECT_EQ(session_receiver.borrow_and_update(), levels(31, false));
  runtime.stop();
}

TEST(PollNowPlaying, AFailedQueryPublishesNothing) {
  rt::Runtime runtime;
  auto clock = std::make_shared<test::ManualSessionClock>();
  auto refresh = std::make_shared<MediaRefresh>();
  std::atomic<int> calls{0};
  auto [sender, receiver] = rt::watch(NowPlaying{});
  auto query = [&calls]() -> NowPlaying {
    ++calls;
    throw std::runtime_error("the query broke");
  };
  runtime.spawn(poll_now_playing(std::move(sender), refresh, query, runtime.blocking(), clock));
  // Reaching the usual 10 s wait shows that the exception did not end the poller: a failed query
  // is treated as a round without news.
  ASSERT_TRUE(clock->wait_for_sleepers(10s));
  EXPECT_EQ(calls.load(), 1);
  EXPECT_FALSE(receiver.has_changed());
  // The query refers to `calls`, which is destroyed before the runtime because it is declared
  // after it. Stopping here ends the polling while the reference is still valid.
  runtime.stop();
}

}  // namespace
}  // namespace tavrinel
