#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/accessibility/accessibility_platform.h"

extern char** environ;

namespace tavrinel::platform {
namespace {

// A settings tool gets this long before it is killed and reaped.
constexpr std::chrono::seconds kToolLimit{10};

std::optional<std::string> on_path(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::string folders = path ? path : "/usr/bin:/bin";
  std::size_t start = 0;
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
  const Pane pane = address.ends_with("?Privacy_Bluetooth") ? Pane::Bluetooth
                    : address.ends_with("?Firewall")        ? Pane::Firewall
                                                            : Pane::Accessibility;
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

// Waits for the child within the limit, then kills it; it is always reaped.
void reap(pid_t pid) {
  const auto deadline = std::chrono::steady_clock::now() + kToolLimit;
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    const pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid || (done < 0 && errno != EINTR)) {
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  kill(pid, SIGKILL);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

class X11AccessibilityPlatform final : public AccessibilityPlatform {
 public:
  bool is_trusted() override {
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
    std::vector<char*> argv;
    for (auto& arg : *command) {
      argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
      return;
    }
    std::thread(reap, pid).detach();
  }
};

}  // namespace

std::unique_ptr<AccessibilityPlatform> make_x11_accessibility_platform() {
  return std::make_unique<X11AccessibilityPlatform>();
}

}  // namespace tavrinel::platform
