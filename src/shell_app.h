#pragma once

// The application handle that sessions hold: the version from the shell's package information,
// bringing the helper's face forward, and the pairing notification.

#include <memory>
#include <string>
#include <string_view>

#include "platform/shell/shell.h"
#include "src/app_handle.h"
#include "src/services.h"

namespace tavrinel {

inline constexpr std::string_view kPairTitleSuffix = " wants to pair";
inline constexpr std::string_view kPairBody = "Open Tavrinel in the menu bar to allow or deny.";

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

 private:
  std::weak_ptr<platform::Shell> shell_;
  std::string version_;
  std::shared_ptr<PopoverModule> popover_;
};

}  // namespace tavrinel
