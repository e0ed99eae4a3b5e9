#pragma once

// The application handle that sessions hold: the version from the shell's package information,
// bringing the helper's face forward, and the pairing notification.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/shell/shell.h"
#include "src/app_handle.h"
#include "src/services.h"

namespace tavrinel {

inline constexpr std::string_view kPairTitleSuffix = " wants to pair";
inline constexpr std::string_view kPairBody = "Open Tavrinel in the menu bar to allow or deny.";
// After a change of identity, the phones paired before can no longer connect.
inline constexpr std::string_view kPairAgainTag = "pair-again";
inline constexpr std::string_view kPairAgainTitle = "Pair your phones again";
// Followed by the phones' names, separated by ", ", and ".".
inline constexpr std::string_view kPairAgainBody =
    "This computer has a new identity, so phones paired before can no longer connect: ";

// The body of the notification, for these phones.
std::string pair_again_text(const std::vector<std::string>& names);

// It holds the shell weakly: the shell keeps the status item, whose handlers keep this handle.
class ShellAppHandle final : public AppHandle {
 public:
  ShellAppHandle(std::shared_ptr<platform::Shell> shell, std::shared_ptr<PopoverModule> popover);

  std::string version() const override;
  // Runs `show_popover_on_main` on the main thread; a failed dispatch is dropped.
  void show_popover() override;
  // Through the popover module, tagged with the request's id; when it declines, through the
  // shell's notifications on the main thread (never blocking the caller's task). Errors are
  // dropped.
  void notify_pair_request(std::string_view id, std::string_view name) override;
  // Through the popover module and the shell's notifications, whichever posted it.
  void withdraw_pair_request(std::string_view id) override;
  // Says, in the way of the pairing notification, that these phones must pair again.
  void notify_pair_again(const std::vector<std::string>& names);

 private:
  // Through the popover module, or when it declines, through the shell's notifications on the
  // main thread. Errors are dropped.
  void post_notification(std::string_view tag, std::string_view title, std::string_view body);

  std::weak_ptr<platform::Shell> shell_;
  std::string version_;
  std::shared_ptr<PopoverModule> popover_;
};

}  // namespace tavrinel
