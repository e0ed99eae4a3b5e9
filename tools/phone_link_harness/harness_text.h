#pragma once

// The texts of the phone-link harness: its command line, the commands it reads on standard input
// and the events it writes for input.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "src/input_event.h"
#include "src/result.h"

namespace tavrinel::harness {

inline constexpr std::string_view kUsage =
    "usage: phone-link-harness --data DIR [--port N] [--name TEXT] [--input recorder|x11]\n";

enum class InputMode { Recorder, X11 };

struct HarnessOptions {
  std::uint16_t port = 47821;  // 0: any free port, reported in "ready"
  std::filesystem::path data;  // the device file and the key file go here
  std::string name = "Computer";
  InputMode input = InputMode::Recorder;
};

Result<HarnessOptions> parse_options(const std::vector<std::string>& args);

enum class Switch { Enabled, WifiEnabled, AppsEnabled };

struct AnswerCommand {
  std::string id;
  bool allow = false;
};
struct CodeCommand {};
struct DevicesCommand {};
struct RemoveCommand {
  std::string id;
};
struct SetCommand {
  Switch which = Switch::Enabled;
  bool on = false;
};
struct QuitCommand {};

using HarnessCommand = std::variant<AnswerCommand, CodeCommand, DevicesCommand, RemoveCommand,
                                    SetCommand, QuitCommand>;

// One line of standard input; the error says what is wrong with it.
Result<HarnessCommand> parse_command_line(std::string_view line);

// {"event":"input","kind":…} with the event's fields.
nlohmann::ordered_json describe_input_event(const InputEvent& event);

}  // namespace tavrinel::harness
