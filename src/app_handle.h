#pragma once

#include <string>
#include <string_view>

namespace tavrinel {

// The shell's application handle as the sessions use it. The shell provides the real one; a
// session holds it through the shared `SessionContext`, so a copy of the pointer is a clone of
// the handle.
class AppHandle {
 public:
  virtual ~AppHandle() = default;

  // The helper's version from the build's package information, as semantic-version text.
  virtual std::string version() const = 0;

  // Brings the helper's face forward: asks the main thread to show the popover (or the window
  // under the status-bar icon) and returns at once. Failures of the posting are dropped.
  virtual void show_popover() = 0;

  // Posts the pairing notification of the request `id` for a phone of this name. Runs on the
  // caller's task and ignores every failure.
  virtual void notify_pair_request(std::string_view id, std::string_view name) = 0;
  // Closes the notification of the request `id`, which has ended. Never waits.
  virtual void withdraw_pair_request(std::string_view id) = 0;
};

}  // namespace tavrinel
