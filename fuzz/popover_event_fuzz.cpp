// The popover's event texts, which carry the ids of phones and pairing requests that came in a
// snapshot back to the core. Every event the popover writes must be one strict, compact JSON
// text that the core, reading its members by name, reads as the action, the id byte for byte and
// the flag it was written with; an id that is not UTF-8 makes no event at all.
//
// Input: a byte choosing the action, a byte for "on" or "allow", then the id.

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "fuzz/fuzz_support.h"
#include "popover/events.h"

using namespace tavrinel;
using namespace tavrinel::popover;
using nlohmann::json;

namespace {

constexpr PlainAction kPlainActions[] = {PlainAction::Opened,      PlainAction::Accessibility,
                                         PlainAction::NewCode,     PlainAction::BluetoothSettings,
                                         PlainAction::Quit,        PlainAction::Update,
                                         PlainAction::CheckUpdates};
constexpr SwitchAction kSwitchActions[] = {SwitchAction::Enabled, SwitchAction::Wifi,
                                           SwitchAction::Bluetooth, SwitchAction::Apps,
                                           SwitchAction::Autostart};

// No white space outside strings.
bool compact(std::string_view text) {
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      return false;
    }
  }
  return true;
}

// The event as the core reads it: one JSON object, its members looked up by name.
json read_as_the_core_does(const std::string& text) {
  fuzz::check(fuzz::is_json_text(text) && compact(text),
              "the popover wrote an event that is not one compact JSON text");
  const json event = json::parse(text.c_str(), nullptr, /*allow_exceptions=*/false);
  fuzz::check(event.is_object(), "the core cannot read an event the popover wrote");
  return event;
}

bool has_text(const json& event, const char* name, std::string_view value) {
  const auto it = event.find(name);
  return it != event.end() && it->is_string() && it->get_ref<const std::string&>() == value;
}

bool has_flag(const json& event, const char* name, bool value) {
  const auto it = event.find(name);
  return it != event.end() && it->is_boolean() && it->get<bool>() == value;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Parts parts(data, size);
  const std::uint8_t choice = parts.byte();
  const bool flag = (parts.byte() & 1) != 0;
  const std::string id = parts.rest();

  constexpr std::size_t kPlain = std::size(kPlainActions);
  constexpr std::size_t kSwitch = std::size(kSwitchActions);
  const std::size_t which = choice % (kPlain + kSwitch + 2);
  if (which < kPlain) {
    const PlainAction action = kPlainActions[which];
    const auto text = event_text(action);
    fuzz::check(text.has_value(), "a plain event could not be written");
    const json event = read_as_the_core_does(*text);
    fuzz::check(event.size() == 1 && has_text(event, "a", action_name(action)),
                "a plain event reads as another");
  } else if (which < kPlain + kSwitch) {
    const SwitchAction action = kSwitchActions[which - kPlain];
    const auto text = switch_event_text(action, flag);
    fuzz::check(text.has_value(), "a switch event could not be written");
    const json event = read_as_the_core_does(*text);
    fuzz::check(event.size() == 2 && has_text(event, "a", action_name(action)) &&
                    has_flag(event, "on", flag),
                "a switch event reads as another");
  } else {
    const bool answer = which == kPlain + kSwitch;
    const auto text = answer ? answer_event_text(id, flag) : remove_event_text(id);
    fuzz::check(text.has_value() == fuzz::is_utf8(id),
                "an event with an id was refused although the id is UTF-8, or written although "
                "it is not");
    if (!text) {
      return 0;
    }
    const json event = read_as_the_core_does(*text);
    fuzz::check(has_text(event, "a", answer ? "answer" : "remove") && has_text(event, "id", id),
                "an event does not carry its action and the id byte for byte");
    fuzz::check(answer ? event.size() == 3 && has_flag(event, "allow", flag) : event.size() == 2,
                "an event carries other members");
  }
  return 0;
}
