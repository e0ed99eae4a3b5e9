#include "tools/phone_link_harness/harness_text.h"

#include <charconv>

#include "src/utf8_text.h"

namespace tavrinel::harness {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

Result<std::uint16_t> parse_port(std::string_view text) {
  unsigned value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc{} || end != text.data() + text.size() || value > 65535) {
    return make_error("not a port: " + std::string(text));
  }
  return static_cast<std::uint16_t>(value);
}

std::string_view button_word(MouseButton button) {
  switch (button) {
    case MouseButton::Left:
      return "left";
    case MouseButton::Middle:
      return "middle";
    case MouseButton::Right:
      return "right";
  }
  return "left";
}

// A named key by its role, a character key as its character.
std::string key_word(const InputKey& key) {
  using K = InputKey::Kind;
  switch (key.kind) {
    case K::Alt:
      return "alt";
    case K::Backspace:
      return "backspace";
    case K::Control:
      return "control";
    case K::DownArrow:
      return "down_arrow";
    case K::Escape:
      return "escape";
    case K::F11:
      return "f11";
    case K::LeftArrow:
      return "left_arrow";
    case K::MediaNextTrack:
      return "media_next_track";
    case K::MediaPlayPause:
      return "media_play_pause";
    case K::MediaPrevTrack:
      return "media_prev_track";
    case K::Meta:
      return "meta";
    case K::Return:
      return "return";
    case K::RightArrow:
      return "right_arrow";
    case K::Shift:
      return "shift";
    case K::Space:
      return "space";
    case K::Tab:
      return "tab";
    case K::UpArrow:
      return "up_arrow";
    case K::VolumeDown:
      return "volume_down";
    case K::VolumeMute:
      return "volume_mute";
    case K::VolumeUp:
      return "volume_up";
    case K::Unicode:
      break;
  }
  std::string text;
  append_utf8(text, key.unicode);
  return text;
}

Result<std::string> text_member(const json& command, const char* name) {
  const auto it = command.find(name);
  if (it == command.end() || !it->is_string()) {
    return make_error(std::string("\"") + name + "\" must be a text");
  }
  return it->get<std::string>();
}

Result<bool> bool_member(const json& command, const char* name) {
  const auto it = command.find(name);
  if (it == command.end() || !it->is_boolean()) {
    return make_error(std::string("\"") + name + "\" must be true or false");
  }
  return it->get<bool>();
}

}  // namespace

Result<HarnessOptions> parse_options(const std::vector<std::string>& args) {
  HarnessOptions options;
  bool have_data = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& flag = args[i];
    if (flag != "--port" && flag != "--data" && flag != "--name" && flag != "--input") {
      return make_error("unknown argument: " + flag);
    }
    if (i + 1 == args.size()) {
      return make_error(flag + " needs a value");
    }
    const std::string& value = args[++i];
    if (flag == "--port") {
      auto port = parse_port(value);
      if (!port) {
        return port.error();
      }
      options.port = *port;
    } else if (flag == "--data") {
      if (value.empty()) {
        return make_error("--data needs a folder");
      }
      options.data = value;
      have_data = true;
    } else if (flag == "--name") {
      options.name = value;
    } else if (value == "recorder") {
      options.input = InputMode::Recorder;
    } else if (value == "x11") {
      options.input = InputMode::X11;
    } else {
      return make_error("--input takes recorder or x11, not " + value);
    }
  }
  if (!have_data) {
    return make_error("--data DIR is required");
  }
  return options;
}

Result<HarnessCommand> parse_command_line(std::string_view line) {
  const json command = json::parse(line, nullptr, false);
  if (command.is_discarded() || !command.is_object()) {
    return make_error("a command is one JSON object per line");
  }
  auto name = text_member(command, "cmd");
  if (!name) {
    return name.error();
  }
  if (*name == "answer") {
    auto id = text_member(command, "id");
    auto allow = bool_member(command, "allow");
    if (!id)
      return id.error();
    if (!allow)
      return allow.error();
    return HarnessCommand(AnswerCommand{*id, *allow});
  }
  if (*name == "code") {
    return HarnessCommand(CodeCommand{});
  }
  if (*name == "devices") {
    return HarnessCommand(DevicesCommand{});
  }
  if (*name == "remove") {
    auto id = text_member(command, "id");
    if (!id)
      return id.error();
    return HarnessCommand(RemoveCommand{*id});
  }
  if (*name == "set") {
    auto which = text_member(command, "switch");
    auto on = bool_member(command, "on");
    if (!which)
      return which.error();
    if (!on)
      return on.error();
    if (*which == "enabled")
      return HarnessCommand(SetCommand{Switch::Enabled, *on});
    if (*which == "wifi_enabled")
      return HarnessCommand(SetCommand{Switch::WifiEnabled, *on});
    if (*which == "apps_enabled")
      return HarnessCommand(SetCommand{Switch::AppsEnabled, *on});
    return make_error("no switch named " + *which);
  }
  if (*name == "quit") {
    return HarnessCommand(QuitCommand{});
  }
  return make_error("unknown command: " + *name);
}

ordered_json describe_input_event(const InputEvent& event) {
  ordered_json out = {{"event", "input"}};
  std::visit(
      [&](const auto& e) {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, InputEvent::Move>) {
          out["kind"] = "move";
          out["dx"] = e.dx;
          out["dy"] = e.dy;
        } else if constexpr (std::is_same_v<E, InputEvent::Glide>) {
          out["kind"] = "glide";
          out["glide_ms"] = e.glide_ms;
          out["dx"] = e.dx;
          out["dy"] = e.dy;
        } else if constexpr (std::is_same_v<E, InputEvent::Button>) {
          out["kind"] = "button";
          out["button"] = button_word(e.button);
          out["down"] = e.down;
        } else if constexpr (std::is_same_v<E, InputEvent::Scroll>) {
          out["kind"] = "scroll";
          out["dx"] = e.dx;
          out["dy"] = e.dy;
        } else if constexpr (std::is_same_v<E, InputEvent::Click>) {
          out["kind"] = "click";
          out["button"] = button_word(e.button);
        } else if constexpr (std::is_same_v<E, InputEvent::Key>) {
          out["kind"] = "key";
          out["key"] = key_word(e.key);
        } else if constexpr (std::is_same_v<E, InputEvent::Text>) {
          out["kind"] = "text";
          out["s"] = e.s;
        } else {
          out["kind"] = "combo";
          ordered_json mods = ordered_json::array();
          for (const auto& m : e.mods) {
            mods.push_back(key_word(m));
          }
          out["mods"] = mods;
          out["key"] = key_word(e.key);
        }
      },
      event.value);
  return out;
}

}  // namespace tavrinel::harness
