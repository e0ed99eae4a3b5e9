// The helper's own scripts, answered from the Linux desktop the way the script tool would print
// their results: the query of volume, mute and running players; one player's track; setting the
// volume. Any other script fails, as a script the tool cannot run does.

#include <algorithm>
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

class DesktopScriptRunner final : public ScriptRunner {
 public:
  DesktopScriptRunner() : players_(kDesktopCallLimit) {}

  std::optional<std::string> run(std::string_view script) override {
    if (script == kQueryScript) {
      return query();
    }
    if (script.starts_with(kTellPrefix) && script.ends_with(kTrackBody)) {
      const std::string_view name =
          script.substr(kTellPrefix.size(), script.size() - kTellPrefix.size() - kTrackBody.size());
      return track(name);
    }
    if (script.starts_with(kVolumePrefix) && script.ends_with(kVolumeSuffix)) {
      return set_volume(script.substr(kVolumePrefix.size(),
                                      script.size() - kVolumePrefix.size() - kVolumeSuffix.size()));
    }
    return std::nullopt;
  }

 private:
  // "Spotify" is spotify's own MPRIS name; "Music" the first other player that plays, else the
  // first other one.
  std::optional<std::string> player_for(std::string_view name) {
    auto names = players_.players();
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
      const auto state = players_.state(candidate);
      if (state && state->status == "Playing") {
        return candidate;
      }
    }
    return names->empty() ? std::nullopt : std::optional<std::string>(names->front());
  }

  std::string query() {
    const auto levels = read_default_sink(kDesktopCallLimit);
    const auto names = players_.players();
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

  std::optional<std::string> track(std::string_view name) {
    const auto bus_name = player_for(name);
    if (!bus_name) {
      return std::nullopt;
    }
    const auto state = players_.state(*bus_name);
    if (!state) {
      return std::nullopt;
    }
    // A stopped player, or one without a track title, answers as a stopped one: the empty
    // text (an empty title would otherwise shift the artist into the title's line).
    if ((state->status != "Playing" && state->status != "Paused") || state->title.empty()) {
      return "\n";
    }
    return one_line(state->title) + '\n' + one_line(state->artist) + '\n' +
           (state->status == "Playing" ? "playing" : "paused") + '\n';
  }

  static std::optional<std::string> set_volume(std::string_view digits) {
    if (digits.empty() || digits.size() > 3 ||
        !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return std::nullopt;
    }
    const int percent = std::stoi(std::string(digits));
    if (percent > 100 || !set_default_sink(static_cast<std::uint8_t>(percent), kDesktopCallLimit)) {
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
