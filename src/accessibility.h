#pragma once

// The Accessibility permission, with its short-lived cache, and the settings panes.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "platform/accessibility/accessibility_platform.h"

namespace tavrinel {

inline constexpr std::string_view kFirewallSettings =
    "x-apple.systempreferences:com.apple.preference.security?Firewall";
inline constexpr std::string_view kBluetoothSettings =
    "x-apple.systempreferences:com.apple.preference.security?Privacy_Bluetooth";
inline constexpr std::string_view kAccessibilitySettings =
    "x-apple.systempreferences:com.apple.preference.security?Privacy_Accessibility";

// The settings address of a page word ("firewall", "bluetooth"; anything else: Accessibility).
std::string_view settings_address(std::string_view page);

// The permission with its cache: a true answer is kept for 30 s, a false one for 2 s, on the
// monotonic clock; a reset makes the next question ask the system again.
class Accessibility {
 public:
  using Now = std::function<std::chrono::steady_clock::time_point()>;

  explicit Accessibility(
      std::shared_ptr<platform::AccessibilityPlatform> platform,
      Now now = [] { return std::chrono::steady_clock::now(); });

  bool accessibility_granted();
  void request_accessibility();
  void reset_accessibility_cache();
  void open_system_settings(std::string_view page);

 private:
  std::shared_ptr<platform::AccessibilityPlatform> platform_;
  Now now_;
  std::mutex mutex_;
  bool granted_ = false;
  std::optional<std::chrono::steady_clock::time_point> checked_at_;
};

// The process's one instance, made at start-up; every caller outside tests uses it.
void install_accessibility(std::shared_ptr<Accessibility> accessibility);
Accessibility& accessibility();

}  // namespace tavrinel
