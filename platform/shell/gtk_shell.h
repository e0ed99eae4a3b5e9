#pragma once

// The shell on GTK 4 and WebKitGTK 6.0 under X11.

#include "platform/shell/shell_builder.h"
#include "src/result.h"

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace tavrinel::platform {

// How GTK is to draw, given the user's `GSK_RENDERER` and `GDK_DEBUG` (null when not set): the
// variables to set, by name, before GTK opens the display. A small panel draws fine in
// software, so unless the user chose a renderer GTK gets its cairo renderer, and GDK is told to
// set up no GL at all, which it would otherwise do on opening the display whatever the renderer
// (mapping a GL driver and its compiler for nothing). The user's own GDK flags are kept; a
// renderer the user chose leaves both alone. The shell gives `GDK_DEBUG` its old value back
// once GDK has read it.
std::vector<std::pair<std::string, std::string>> software_drawing_environment(
    const char* renderer, const char* gdk_debug);

// Runs the shell on the calling thread, which becomes the main thread: creates the configured
// windows (hidden unless configured visible), runs the setup step once the loop starts and then
// the loop until `Shell::exit`, which ends the process from inside the loop. A setup step that
// fails or panics ends the process with status 101 after the panic hook has run. Returns only
// when the shell cannot start (no display).
Result<void> run_gtk_shell(ShellBuilder builder, ShellContext context);

// From this call on, an interrupt or a termination request ends the process with status 0
// whatever the main thread is doing: a thread of its own runs the shell's last words (once the
// shell runs: its before-exit hook) and ends the process. Call it first in `main`, so that no
// moment of start-up is left to the signals' default action; `run_gtk_shell` calls it too.
void quit_on_termination_signals();

// The last words of a quit by signal that comes before the shell runs; the shell's own (its
// before-exit hook) take their place once it does, so they must do what these do.
void quit_before_the_shell_with(std::function<void()> last_words);

}  // namespace tavrinel::platform
