// The helper's own scripts, answered from the Linux desktop the way the script tool would print
// their results: the query of volume, mute and running players; one player's track; setting the
// volume. Any other script fails, as a script the tool cannot run does.

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "platform/script_runner/mpris_players.h"
#include "platform/script_runner/pulse_sound.h"
#include "platform/script_runner/script_runner.h"

namespace tavrinel::platform {
namespace {

constexpr std::string_view kQueryScript =
    "set vs to get volume settings\n"
    "return ((output volume of vs) as text) & linefeed & ((output muted of vs) as text) & "
    "linefeed & ((application \"Spotify\" is running) as text) & linefeed & ((application "
    "\"Music\" is running) as text)";
constexpr std::string_view kTellPrefix = "tell application \"";
constexpr std::string_view kTrackBody =
    "\"\n"
    "if player state is stopped then return \"\"\n"
    "return (name of current track) & linefeed & (artist of current track) & linefeed & "
    "(player state as text)\n"
    "end tell";
constexpr std::string_view kVolumePrefix = "set volume output volume ";
constexpr std::string_view kVolumeSuffix = " without output muted";

constexpr std::string_view kSpotifyBusName = "org.mpris.MediaPlayer2.spotify";
// What the script tool prints for a value the system does not have.
constexpr std::string_view kMissingValue = "missing value";

std::string_view truth(bool value) {
  return value ? "true" : "false";
}

// Titles and artists go out one per line: line breaks inside them become spaces.
std::string one_line(std::string text) {
  std::replace_if(
      text.begin(), text.end(), [](char c) { return c == '\n' || c == '\r'; }, ' ');
  return text;
}

using Deadline = std::chrono::steady_clock::time_point;

// The wait allowed for one desktop call: the call limit, or less when the script's own limit
// comes sooner; nothing once that has passed.
std::optional<std::chrono::milliseconds> call_limit(Deadline deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) {
    return std::nullopt;
  }
  return std::min(left, kDesktopCallLimit);
}

class DesktopScriptRunner final : public ScriptRunner {
 public:
  std::optional<std::string> run(std::string_view script) override {
    const Deadline deadline = std::chrono::steady_clock::now() + kScriptLimit;
    if (script == kQueryScript) {
      return query(deadline);
    }
    if (script.starts_with(kTellPrefix) && script.ends_with(kTrackBody)) {
      const std::string_view name =
          script.substr(kTellPrefix.size(), script.size() - kTellPrefix.size() - kTrackBody.size());
      return track(name, deadline);
    }
    if (script.starts_with(kVolumePrefix) && script.ends_with(kVolumeSuffix)) {
      return set_volume(script.substr(kVolumePrefix.size(),
                                      script.size() - kVolumePrefix.size() - kVolumeSuffix.size()),
                        deadline);
    }
    return std::nullopt;
  }

 private:
  std::optional<std::vector<std::string>> players(Deadline deadline) {
    const auto limit = call_limit(deadline);
    return limit ? players_.players(*limit) : std::nullopt;
  }

  std::optional<PlayerState> state(const std::string& bus_name, Deadline deadline) {
    const auto limit = call_limit(deadline);
    return limit ? players_.state(bus_name, *limit) : std::nullopt;
  }

  // "Spotify" is spotify's own MPRIS name; "Music" the first other player that plays, else the
  // first other one.
  std::optional<std::string> player_for(std::string_view name, Deadline deadline) {
    auto names = players(deadline);
    if (!names) {
      return std::nullopt;
    }
    if (name == "Spotify") {
      const auto found = std::find(names->begin(), names->end(), kSpotifyBusName);
      return found == names->end() ? std::nullopt : std::optional<std::string>(*found);
    }
    if (name != "Music") {
      return std::nullopt;
    }
    std::erase(*names, kSpotifyBusName);
    for (const std::string& candidate : *names) {
      const auto answer = state(candidate, deadline);
      if (answer && answer->status == "Playing") {
        return candidate;
      }
    }
    return names->empty() ? std::nullopt : std::optional<std::string>(names->front());
  }

  std::optional<std::string> query(Deadline deadline) {
    const auto sound_limit = call_limit(deadline);
    const auto levels = sound_limit ? read_default_sink(*sound_limit) : std::nullopt;
    const auto names = players(deadline);
    bool spotify = false;
    bool other = false;
    for (const std::string& name : names.value_or(std::vector<std::string>{})) {
      (name == kSpotifyBusName ? spotify : other) = true;
    }
    std::string out;
    out += levels ? std::to_string(levels->volume) : std::string(kMissingValue);
    out += '\n';
    out += levels ? truth(levels->muted) : kMissingValue;
    out += '\n';
    out += truth(spotify);
    out += '\n';
    out += truth(other);
    out += '\n';
    return out;
  }

  std::optional<std::string> track(std::string_view name, Deadline deadline) {
    const auto bus_name = player_for(name, deadline);
    if (!bus_name) {
      return std::nullopt;
    }
    const auto answer = state(*bus_name, deadline);
    if (!answer) {
      return std::nullopt;
    }
    // A stopped player, or one without a track title, answers as a stopped one: the empty
    // text (an empty title would otherwise shift the artist into the title's line).
    if ((answer->status != "Playing" && answer->status != "Paused") || answer->title.empty()) {
      return "\n";
    }
    return one_line(answer->title) + '\n' + one_line(answer->artist) + '\n' +
           (answer->status == "Playing" ? "playing" : "paused") + '\n';
  }

  static std::optional<std::string> set_volume(std::string_view digits, Deadline deadline) {
    if (digits.empty() || digits.size() > 3 ||
        !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return std::nullopt;
    }
    const int percent = std::stoi(std::string(digits));
    const auto limit = call_limit(deadline);
    if (percent > 100 || !limit || !set_default_sink(static_cast<std::uint8_t>(percent), *limit)) {
      return std::nullopt;
    }
    return std::string();
  }

  MprisPlayers players_;
};

}  // namespace

std::unique_ptr<ScriptRunner> make_desktop_script_runner() {
  return std::make_unique<DesktopScriptRunner>();
}

}  // namespace tavrinel::platform
