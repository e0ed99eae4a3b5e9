#pragma once

// The dialogs of the keyring's password prompter on the X display (gcr-prompter, which
// gnome-keyring asks to show its prompts). Closing one is what the user's Cancel does: the
// prompter answers the keyring that the prompt was refused, and the keyring ends the prompt.

#include <cstdint>
#include <vector>

namespace tavrinel::platform {

struct PrompterWindow {
  std::uint32_t id = 0;
  bool on_screen = false;  // mapped; the prompter's hidden leader window never is
};

// The prompter's top-level windows on the display of $DISPLAY; none without a display.
std::vector<PrompterWindow> prompter_windows();

// Asks the window to close, as a window manager's close button does.
void close_prompter_window(std::uint32_t window);

}  // namespace tavrinel::platform
