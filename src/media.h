#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/script_runner/script_runner.h"
#include "src/runtime/blocking.h"
#include "src/runtime/task.h"
#include "src/runtime/wake_up.h"
#include "src/runtime/watch.h"

namespace tavrinel {

class SessionClock;

// What is playing, as the phone sees it. Each field is absent when unknown and then written as
// null. The value before the first query has every field absent.
struct NowPlaying {
  std::optional<std::string> title;    // never empty when present
  std::optional<std::string> artist;   // never empty when present
  std::optional<std::string> app;      // "Spotify" or "Music"
  std::optional<bool> playing;         // the chosen player's state is "playing"
  std::optional<std::uint8_t> volume;  // the system output volume, 0 to 100
  std::optional<bool> muted;           // the system output is muted

  bool operator==(const NowPlaying&) const = default;
};

// The now-playing watch: the poller owns the sender; the session context holds one receiver for
// the life of the process and every running session one more.
using NowPlayingSender = rt::WatchSender<NowPlaying>;
using NowPlayingReceiver = rt::WatchReceiver<NowPlaying>;

// `media_refresh`: nudges the poller to look again soon (a volume change, a media key, a new
// session). Several nudges before the poller waits count as one.
using MediaRefresh = rt::WakeUp;

// Setting the output volume: a blocking job that sessions start on the blocking pool and do not
// wait for. The job reports nothing; the phone learns the new volume from the next now-playing
// value.
class VolumeControl {
 public:
  virtual ~VolumeControl() = default;

  // Sets the system output volume to `volume` (at most 100; larger values are taken as 100) and
  // unmutes the output.
  virtual void set_output_volume(std::uint8_t volume) = 0;
};

// The script that asks the system for the output volume, the mute state and which of the two
// players run: four lines of output.
inline constexpr std::string_view kNowPlayingScript =
    "set vs to get volume settings\n"
    "return ((output volume of vs) as text) & linefeed & ((output muted of vs) as text) & "
    "linefeed & ((application \"Spotify\" is running) as text) & linefeed & ((application "
    "\"Music\" is running) as text)";

// The players asked, in this order.
inline constexpr std::string_view kSpotifyPlayer = "Spotify";
inline constexpr std::string_view kMusicPlayer = "Music";

// The script that asks one player for its track: the title, the artist and the state on three
// lines, or the empty text while the player is stopped.
std::string player_script(std::string_view player);

// The script that sets the output volume (at most 100) and unmutes the output.
std::string volume_script(std::uint8_t volume);

// The lines of a script's output: each ends at a line feed, a carriage return just before it is
// dropped, a final line feed begins no further line, and the empty text has no lines.
std::vector<std::string_view> split_lines(std::string_view text);

// An unsigned 8-bit decimal number: an optional "+", then digits only, at most 255.
std::optional<std::uint8_t> parse_volume(std::string_view text);

// Asks the system and the players what is playing (one to three scripts). Blocks.
NowPlaying query_now_playing(platform::ScriptRunner& runner);

// Sets the output volume through scripts, one at a time: a request that comes while a script
// runs only replaces the wanted value, and the running setter applies the newest value when it
// is done. So the last value a phone sent always wins and volume jobs never pile up.
class ScriptVolumeControl final : public VolumeControl {
 public:
  explicit ScriptVolumeControl(std::shared_ptr<platform::ScriptRunner> runner);

  void set_output_volume(std::uint8_t volume) override;

 private:
  std::shared_ptr<platform::ScriptRunner> runner_;
  std::mutex mutex_;
  std::optional<std::uint8_t> wanted_;
  bool setting_ = false;
};

// The poller's rhythm.
struct PollTimings {
  std::chrono::milliseconds idle{10'000};   // wait while no session runs
  std::chrono::milliseconds active{2'000};  // wait while one or more sessions run
  std::chrono::milliseconds settle{250};    // further wait after a nudge
  // The longest a query may take before the poller stops waiting for it (a query runs at most
  // three scripts, each ended at its own limit).
  std::chrono::milliseconds query_limit{3 * platform::kScriptLimit + std::chrono::seconds(5)};
};

// The now-playing poller, for the life of the process: queries on the blocking pool, publishes
// each changed value on the watch, then waits 10 s while no session runs (the watch has fewer
// than two receivers) or 2 s otherwise, and queries again 250 ms after a nudge of `refresh`.
// The first query runs at once. Never ends. `query` runs on the pool; a query that throws or
// does not finish in time publishes nothing.
rt::Task<void> poll_now_playing(NowPlayingSender sender, std::shared_ptr<MediaRefresh> refresh,
                                std::function<NowPlaying()> query, rt::BlockingPool& pool,
                                std::shared_ptr<SessionClock> clock, PollTimings timings = {});

}  // namespace tavrinel
