/*
 * Builds AppleScript texts, runs them through `run_osascript` and turns their line-based output
 * into a `NowPlaying` value. `query_now_playing` first asks for volume, mute state and running
 * players, then asks each running player for its track and picks one. `poll_now_playing` repeats a
 * given query on the blocking pool and publishes changed results on the watch, pausing between
 * rounds until a timer or a nudge. Volume changes take a separate path, where a mutex, a wanted
 * value and a flag make concurrent callers share one running setter.
 */
#include "src/media.h"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <algorithm>
#include <utility>

#include "src/script_runner.h"
#include "src/session.h"

namespace tavrinel {

using namespace boost::asio::experimental::awaitable_operators;

namespace {

// What one player said about its track.
struct Candidate {
  std::string title;
  std::string artist;
  std::string_view player;
  bool playing = false;
};

std::optional<Candidate> ask_player(platform::ScriptRunner& runner, std::string_view player) {
  const auto output = run_osascript(runner, player_script(player));
  if (!output) {
    return std::nullopt;
  }
  const auto lines = split_lines(*output);
  // A stopped player returns empty text, which splits into no lines. Refusing an empty first line
  // as well keeps `title` non-empty whenever it is present.
  if (lines.empty() || lines[0].empty()) {
    return std::nullopt;
  }
  Candidate candidate{std::string(lines[0]), lines.size() > 1 ? std::string(lines[1]) : "", player,
                      lines.size() > 2 && lines[2] == "playing"};
  return candidate;
}

}  // namespace

std::string player_script(std::string_view player) {
  std::string script = "tell application \"";
  script += player;
  script +=
      "\"\n"
      "if player state is stopped then return \"\"\n"
      "return (name of current track) & linefeed & (artist of current track) & linefeed & "
      "(player state as text)\n"
      "end tell";
  return script;
}

std::string volume_script(std::uint8_t volume) {
  const unsigned clamped = std::min<unsigned>(volume, 100);
  return "set volume output volume " + std::to_string(clamped) + " without output muted";
}

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // Only a carriage return followed by a line feed is dropped: "a\r\nb\r" gives "a" and "b\r".
    if (end != std::string_view::npos && !line.empty() && line.back() == '\r') {
      line.remove_suffix(1);
    }
    lines.push_back(line);
    if (end == std::string_view::npos) {
      break;
    }
    text.remove_prefix(end + 1);
  }
  return lines;
}

std::optional<std::uint8_t> parse_volume(std::string_view text) {
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
  }
  if (text.empty()) {
    return std::nullopt;
  }
  unsigned value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') {
      return std::nullopt;
    }
    value = value * 10 + static_cast<unsigned>(c - '0');
    // Checking after each digit keeps `value` at 2559 or less, so long input cannot wrap around.
    // "256" fails on its last digit, while "007" gives 7.
    if (value > 255) {
      return std::nullopt;
    }
  }
  return static_cast<std::uint8_t>(value);
}

NowPlaying query_now_playing(platform::ScriptRunner& runner) {
  NowPlaying result;
  const auto output = run_osascript(runner, kNowPlayingScript);
  if (!output) {
    return result;
  }
  const auto lines = split_lines(*output);
  if (!lines.empty()) {
    result.volume = parse_volume(lines[0]);
  }
  if (lines.size() >= 2) {
    result.muted = lines[1] == "true";
  }

  std::vector<Candidate> candidates;
  // Only a running player is asked, because telling an application for its track would launch it.
  if (lines.size() > 2 && lines[2] == "true") {
    if (auto candidate = ask_player(runner, kSpotifyPlayer)) {
      candidates.push_back(std::move(*candidate));
    }
  }
  if (lines.size() > 3 && lines[3] == "true") {
    if (auto candidate = ask_player(runner, kMusicPlayer)) {
      candidates.push_back(std::move(*candidate));
    }
  }
  // A playing candidate moves ahead of one that is not, and stability keeps the asking order for
  // ties. With Spotify paused and Music playing, Music wins; with both paused, Spotify does.
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const Candidate& a, const Candidate& b) { return a.playing && !b.playing; });
  if (!candidates.empty()) {
    Candidate& chosen = candidates.front();
    result.title = std::move(chosen.title);
    if (!chosen.artist.empty()) {
      result.artist = std::move(chosen.artist);
    }
    result.app = std::string(chosen.player);
    result.playing = chosen.playing;
  }
  return result;
}

ScriptVolumeControl::ScriptVolumeControl(std::shared_ptr<platform::ScriptRunner> runner)
    : runner_(std::move(runner)) {}

void ScriptVolumeControl::set_output_volume(std::uint8_t volume) {
  std::unique_lock lock(mutex_);
  // Stored before the flag is checked, so a setter already running finds it on its next pass.
  wanted_ = volume;
  if (setting_) {
    return;
  }
  setting_ = true;
  while (wanted_) {
    const std::uint8_t next = *wanted_;
    wanted_.reset();
    // The script runs unlocked so that other callers can leave a value and return. If 40 and then
    // 50 arrive while 30 is being set, 50 follows and 40 is skipped.
    lock.unlock();
    try {
      run_osascript(*runner_, volume_script(next));
    } catch (...) {
      // Without clearing the flag here, every later call would return early and set nothing.
      lock.lock();
      setting_ = false;
      throw;
    }
    lock.lock();
  }
  // The lock is held since the loop's last look at `wanted_`, so no request can slip in between
  // and be lost.
  setting_ = false;
}

rt::Task<void> poll_now_playing(NowPlayingSender sender, std::shared_ptr<MediaRefresh> refresh,
                                std::function<NowPlaying()> query, rt::BlockingPool& pool,
                                std::shared_ptr<SessionClock> clock, PollTimings timings) {
  for (;;) {
    // The job owns a copy of `query`, since it may outlast the wait for it.
    auto job = [query] { return query(); };
    auto answer = co_await pool.run(std::move(job), timings.query_limit);
    if (answer) {
      sender.send_if_modified([&](NowPlaying& current) {
        if (current == *answer) {
          return false;
        }
        current = std::move(*answer);
        return true;
      });
    }
    const auto period = sender.receiver_count() < 2 ? timings.idle : timings.active;
    const auto deadline = clock->now() + period;
    auto nudge = refresh->wait();
    auto elapsed = clock->sleep_until(deadline);
    // The first to finish ends the wait and cancels the other; index 0 is the nudge.
    const auto woke = co_await (std::move(nudge) || std::move(elapsed));
    if (woke.index() == 0) {
      const auto settled = clock->now() + timings.settle;
      co_await clock->sleep_until(settled);
    }
  }
}

}  // namespace tavrinel
