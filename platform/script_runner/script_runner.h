#pragma once

// The system's script tool: one script text in, what the tool printed out. On the Mac this is
// "osascript"; on Linux the desktop runner answers the helper's own scripts (volume and mute of
// the sound server, the music players over MPRIS) and fails every other script as the tool
// fails a script it cannot run.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tavrinel::platform {

class ScriptRunner {
 public:
  virtual ~ScriptRunner() = default;

  // Runs one script and gives its raw standard output when it ended normally with status 0;
  // nothing when the tool could not be started, failed, or did not finish within its limit.
  // Blocks, so callers run it on the blocking pool; safe to call from several threads at once.
  virtual std::optional<std::string> run(std::string_view script) = 0;
};

// The longest a script may run before it counts as failed.
inline constexpr std::chrono::milliseconds kScriptLimit{10'000};
// The longest wait for one answer of a desktop service (a player, the sound server).
inline constexpr std::chrono::milliseconds kDesktopCallLimit{2'000};

// The desktop's answers to the helper's scripts: the default sink of the PulseAudio (or
// PipeWire-Pulse) server of the session through libpulse, and the MPRIS players on the session
// bus. "Spotify" is the player whose MPRIS name is spotify; "Music" is the first other player
// that is playing, else the first other one.
std::unique_ptr<ScriptRunner> make_desktop_script_runner();

// The script tool as a program: `tool` (looked up through the search path) started with the
// two arguments "-e" and the script, no shell, standard input empty, standard output and error
// read together (error discarded). Its output counts only when it exits normally with status
// 0; at `limit` it is killed. The child is always reaped.
std::unique_ptr<ScriptRunner> make_tool_script_runner(
    std::string tool, std::chrono::milliseconds limit = kScriptLimit);

// The system's script runner: the "osascript" tool where the search path has one (the Mac),
// else the desktop's answers.
std::unique_ptr<ScriptRunner> make_script_runner();

}  // namespace tavrinel::platform
