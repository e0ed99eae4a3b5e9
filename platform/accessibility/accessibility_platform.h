#pragma once

// What the Accessibility permission is on this system. On X11 there is no per-application
// permission: the helper can inject input when its display opens and has the XTEST extension.
// The settings panes are the desktop's settings tool where one is installed.

#include <memory>
#include <string_view>

namespace tavrinel::platform {

class AccessibilityPlatform {
 public:
  virtual ~AccessibilityPlatform() = default;
  virtual bool is_trusted() = 0;
  // Asks the system to prompt for the permission; nothing to ask on X11.
  virtual void prompt() = 0;
  // Opens the settings pane of a settings address; returns without waiting for it.
  virtual void open_settings(std::string_view address) = 0;
};

std::unique_ptr<AccessibilityPlatform> make_x11_accessibility_platform();

}  // namespace tavrinel::platform
