/*
 * Answers whether input can be injected on X11 by asking the display for the XTEST extension, and
 * shows settings by starting the desktop's own tool. An address goes through a choice of pane,
 * then a search of PATH for a known tool, and the resulting arguments go to start_child. A
 * detached thread then waits for the child, so the caller is not held up. The platform object
 * keeps no state between calls.
 */
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/accessibility/accessibility_platform.h"
#include "platform/process/child.h"

namespace tavrinel::platform {
namespace {

std::optional<std::string> on_path(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::string folders = path ? path : "/usr/bin:/bin";
  std::size_t start = 0;
  // Empty parts are passed over, not taken as the current folder: "/a::/b" tries /a and /b. After
  // the last colon end is npos, and substr cuts the huge count down to what is left.
  while (start <= folders.size()) {
    const auto end = folders.find(':', start);
    const std::string folder = folders.substr(start, end - start);
    if (!folder.empty()) {
      const auto candidate = std::filesystem::path(folder) / program;
      if (access(candidate.c_str(), X_OK) == 0) {
        return candidate.string();
      }
    }
    if (end == std::string::npos) {
      break;
    }
    start = end + 1;
  }
  return std::nullopt;
}

// The argument vector of the installed settings tool for an address, if any tool is installed.
std::optional<std::vector<std::string>> settings_command(std::string_view address) {
  enum class Pane { Accessibility, Bluetooth, Firewall };
  // An address with neither suffix gets the accessibility pane.
  const Pane pane = address.ends_with("?Privacy_Bluetooth") ? Pane::Bluetooth
                    : address.ends_with("?Firewall")        ? Pane::Firewall
                                                            : Pane::Accessibility;
  // GNOME's tool wins where both are installed.
  if (auto gnome = on_path("gnome-control-center")) {
    const char* panel = pane == Pane::Bluetooth  ? "bluetooth"
                        : pane == Pane::Firewall ? "network"
                                                 : "universal-access";
    return std::vector<std::string>{*gnome, panel};
  }
  if (auto kde = on_path("systemsettings")) {
    const char* module = pane == Pane::Bluetooth  ? "kcm_bluetooth"
                         : pane == Pane::Firewall ? "kcm_firewall"
                                                  : "kcm_access";
    return std::vector<std::string>{*kde, module};
  }
  return std::nullopt;
}

// The settings window is the user's to read and close: it is never killed, only reaped
// whenever it ends, so it leaves no zombie behind.
void reap_when_it_ends(pid_t pid) {
  int status = 0;
  // A signal can interrupt the wait, which is then repeated; any other error ends it.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

class X11AccessibilityPlatform final : public AccessibilityPlatform {
 public:
  bool is_trusted() override {
    // A fresh connection each time makes the answer follow the display's present state.
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) {
      return false;
    }
    int event_base = 0;
    int error_base = 0;
    int major = 0;
    int minor = 0;
    const bool has_xtest = XTestQueryExtension(display, &event_base, &error_base, &major, &minor);
    XCloseDisplay(display);
    return has_xtest;
  }

  void prompt() override {}

  void open_settings(std::string_view address) override {
    auto command = settings_command(address);
    if (!command) {
      return;
    }
    const auto pid = start_child(*command);
    if (!pid) {
      return;
    }
    // The thread gets its own copy of the pid and nothing of this object, which may be gone before
    // the window closes.
    std::thread(reap_when_it_ends, *pid).detach();
  }
};

}  // namespace

std::unique_ptr<AccessibilityPlatform> make_x11_accessibility_platform() {
  return std::make_unique<X11AccessibilityPlatform>();
}

}  // namespace tavrinel::platform
