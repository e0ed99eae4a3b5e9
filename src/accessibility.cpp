/*
 * Answers whether the Accessibility permission is granted from a short-lived cache in front of the
 * platform query, and hands out the process-wide instance. Prompting the user clears the cache, so
 * the next question reaches the system. install_accessibility must run before accessibility(),
 * which panics otherwise.
 */
#include "src/accessibility.h"

#include "src/runtime/panic.h"

namespace tavrinel {
namespace {

std::mutex g_instance_mutex;
std::shared_ptr<Accessibility> g_instance;

}  // namespace

std::string_view settings_address(std::string_view page) {
  if (page == "firewall") {
    return kFirewallSettings;
  }
  if (page == "bluetooth") {
    return kBluetoothSettings;
  }
  return kAccessibilitySettings;
}

Accessibility::Accessibility(std::shared_ptr<platform::AccessibilityPlatform> platform, Now now)
    : platform_(std::move(platform)), now_(std::move(now)) {}

bool Accessibility::accessibility_granted() {
  const auto now = now_();
  std::lock_guard lock(mutex_);
  if (checked_at_) {
    // The time is read before the lock is taken, so another thread may have stored a later one
    // meanwhile; its answer is newer and is used.
    if (now < *checked_at_) {
      return granted_;
    }
    // Fractions are cut off: a granted answer 29.9 s old counts as 29 and is kept, while at 30 s
    // the system is asked again.
    const auto whole_seconds =
        std::chrono::duration_cast<std::chrono::seconds>(now - *checked_at_).count();
    if (whole_seconds < (granted_ ? 30 : 2)) {
      return granted_;
    }
  }
  granted_ = platform_->is_trusted();
  checked_at_ = now;
  return granted_;
}

void Accessibility::request_accessibility() {
  platform_->prompt();
  reset_accessibility_cache();
}

void Accessibility::reset_accessibility_cache() {
  std::lock_guard lock(mutex_);
  checked_at_.reset();
}

void Accessibility::open_system_settings(std::string_view page) {
  platform_->open_settings(settings_address(page));
}

void install_accessibility(std::shared_ptr<Accessibility> instance) {
  std::lock_guard lock(g_instance_mutex);
  g_instance = std::move(instance);
}

Accessibility& accessibility() {
  std::lock_guard lock(g_instance_mutex);
  if (!g_instance) {
    panic("the Accessibility layer is used before start-up installed it");
  }
  return *g_instance;
}

}  // namespace tavrinel
