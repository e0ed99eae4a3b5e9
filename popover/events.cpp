/*
 * Turns user actions into compact JSON texts and hands them to one stored callback. Each sender
 * builds its text through the matching text function, which starts from an object holding the
 * action name under "a", adds its own fields and serialises the result. A text that cannot be
 * written comes back as nullopt and stops at the common send step, as does any text while no
 * callback is stored. The callback slot has no lock, so setting and sending belong on the same
 * thread.
 */
#include "popover/events.h"

#include <nlohmann/json.hpp>

namespace tavrinel::popover {
namespace {

using nlohmann::json;

constexpr std::string_view kAction = "a";
constexpr std::string_view kOn = "on";
constexpr std::string_view kId = "id";
constexpr std::string_view kAllow = "allow";
constexpr std::string_view kAnswer = "answer";
constexpr std::string_view kRemove = "remove";

EventCallback g_event_callback = nullptr;

// An id holding the lone byte 0xFF, for example, makes dump throw; the exception becomes nullopt
// here, so the text functions report a bad id without throwing for it.
std::optional<std::string> write(const json& event) {
  try {
    // The strict writer refuses a text that is not UTF-8 instead of sending altered bytes.
    return event.dump();
  } catch (const json::exception&) {
    return std::nullopt;
  }
}

json event_of(std::string_view action) {
  json event = json::object();
  event[kAction] = action;
  return event;
}

void send(const std::optional<std::string>& text) {
  if (text && g_event_callback != nullptr) {
    g_event_callback(text->c_str());
  }
}

}  // namespace

std::string_view action_name(PlainAction action) {
  switch (action) {
    case PlainAction::Opened:
      return "opened";
    case PlainAction::Accessibility:
      return "accessibility";
    case PlainAction::NewCode:
      return "new_code";
    case PlainAction::BluetoothSettings:
      return "bluetooth_settings";
    case PlainAction::Quit:
      return "quit";
    case PlainAction::Update:
      return "update";
    case PlainAction::CheckUpdates:
      return "check_updates";
  }
  // Reached only by a value outside the enumeration; it gives an empty name.
  return {};
}

std::string_view action_name(SwitchAction action) {
  switch (action) {
    case SwitchAction::Enabled:
      return "enabled";
    case SwitchAction::Wifi:
      return "wifi";
    case SwitchAction::Bluetooth:
      return "bluetooth";
    case SwitchAction::Apps:
      return "apps";
    case SwitchAction::Autostart:
      return "autostart";
  }
  return {};
}

std::optional<std::string> event_text(PlainAction action) {
  return write(event_of(action_name(action)));
}

std::optional<std::string> switch_event_text(SwitchAction action, bool on) {
  json event = event_of(action_name(action));
  event[kOn] = on;
  return write(event);
}

// Keys come out in alphabetical order, as the JSON library's default object is sorted: id "p1"
// allowed gives {"a":"answer","allow":true,"id":"p1"}.
std::optional<std::string> answer_event_text(std::string_view id, bool allow) {
  json event = event_of(kAnswer);
  event[kId] = id;
  event[kAllow] = allow;
  return write(event);
}

std::optional<std::string> remove_event_text(std::string_view id) {
  json event = event_of(kRemove);
  event[kId] = id;
  return write(event);
}

void set_event_callback(EventCallback callback) {
  g_event_callback = callback;
}

EventCallback event_callback() {
  return g_event_callback;
}

void send_event(PlainAction action) {
  send(event_text(action));
}

void send_switch_event(SwitchAction action, bool on) {
  send(switch_event_text(action, on));
}

void send_answer(std::string_view id, bool allow) {
  send(answer_event_text(id, allow));
}

void send_remove(std::string_view id) {
  send(remove_event_text(id));
}

}  // namespace tavrinel::popover
