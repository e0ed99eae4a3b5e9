#pragma once

// The popover reports every user action to the application core as a small JSON text, the
// popover event, through the one callback the core hands over at start-up. It never changes a
// switch or any other state of the core by itself.

#include <optional>
#include <string>
#include <string_view>

namespace tavrinel::popover {

// The host's callback: one NUL-terminated UTF-8 JSON text, valid only during the call.
using EventCallback = void (*)(const char* event);

// Actions that carry nothing but their name.
enum class PlainAction {
  Opened,
  Accessibility,
  NewCode,
  BluetoothSettings,
  Quit,
  Update,
  CheckUpdates
};

// Switches: the event carries the state the user asks for in "on".
enum class SwitchAction { Enabled, Wifi, Bluetooth, Apps, Autostart };

std::string_view action_name(PlainAction action);
std::string_view action_name(SwitchAction action);

// The compact event texts; nullopt when the text cannot be written (an id that is not UTF-8).
std::optional<std::string> event_text(PlainAction action);
std::optional<std::string> switch_event_text(SwitchAction action, bool on);
std::optional<std::string> answer_event_text(std::string_view id, bool allow);
std::optional<std::string> remove_event_text(std::string_view id);

// The module-wide callback slot. Main thread only.
void set_event_callback(EventCallback callback);
EventCallback event_callback();

// Senders: build the text and hand it to the callback, synchronously; the event is dropped
// without a trace when no callback is stored or the text cannot be written. Main thread only.
void send_event(PlainAction action);
void send_switch_event(SwitchAction action, bool on);
void send_answer(std::string_view id, bool allow);
void send_remove(std::string_view id);

}  // namespace tavrinel::popover
