#pragma once

// The web page's command router: the 19 commands that the fallback window's page calls through
// the shell's script object, each with its arguments taken in order from the call's argument
// object, the application handle, the calling window or the shell's managed state. Sixteen run
// on the main thread and answer before the router returns; `set_bluetooth`, `install_update`
// and `check_for_updates` run as tasks and answer (on the main thread) when they end.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/shell/shell.h"
#include "src/runtime/task.h"
#include "src/status.h"

namespace tavrinel {

inline constexpr std::string_view kStartingText = "starting";
inline constexpr std::string_view kBluetoothUnavailableText = "Bluetooth isn't available";
inline constexpr std::string_view kOnlyOnWindowsText = "Only needed on Windows";

// The shell's own error texts, as the page receives them.
std::string unknown_command_text(std::string_view command);
std::string invalid_argument_text(std::string_view command, std::string_view argument,
                                  std::string_view reason);
std::string not_managed_text(std::string_view command, std::string_view argument);

struct RouterServices {
  // Starts a task on the asynchronous run time.
  std::function<void(rt::Task<void>)> spawn;
  StatusSources status = system_status_sources();
};

// One call: true when the name is one of the 19 commands (the router then answers it, at once or
// later), false when it is not (the call is left unanswered for the shell).
bool handle_invoke(platform::Invocation& call, const RouterServices& services);

// The invoke handler the shell is given: `handle_invoke`, and the shell's unknown-command answer
// for every name it does not know.
platform::CommandHandler command_router(RouterServices services);

// Resizes the window to the height its page needs, keeping its width, its horizontal place and
// the edge nearer its monitor's centre, inside the work area less an 8-point margin. What cannot
// be read or set is passed over. The outer size it gave the window, in physical pixels; nothing
// when the height stayed as it was.
std::optional<platform::PixelSize> fit_popover(platform::ShellWindow& window, double height);

}  // namespace tavrinel
