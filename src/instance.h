#pragma once

// One helper per user and data folder. A start first claims the place of its data folder; when a
// running helper holds it, the start asks that helper to show itself, as a click on its icon
// would, says so in one line and ends, before it has touched the data folder, the keyring, the
// port or the tray. A request that comes while the helper is still starting is kept until the
// helper can show itself.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/instance/instance_claim.h"

namespace tavrinel {

inline constexpr std::string_view kHandedOver =
    "Tavrinel Helper is already running; it was asked to show itself";
inline constexpr std::string_view kHandoverUnanswered =
    "Tavrinel Helper is already running but did not answer; it was not started again";
inline constexpr std::string_view kNoClaim = "cannot make sure that only one helper runs: ";
// How long a second start waits for the running helper's answer.
inline constexpr std::chrono::milliseconds kHandoverLimit{2000};

// The requests of later starts to show the helper. They may come before start-up has put the
// popover or the window in place: the last one is kept until then.
class ShowRequests {
 public:
  // A later start's request, from any thread.
  void request();
  // The helper can show itself now, with `show` (callable from any thread); a kept request is
  // carried out at once.
  void ready(std::function<void()> show);

 private:
  std::mutex mutex_;
  std::function<void()> show_;
  bool waiting_ = false;
};

// The name of the place of a data folder: the same for the same folder, whoever computes it.
std::string instance_name(const std::filesystem::path& data_dir);

struct InstanceStart {
  // Whether this process is the helper; false for a start that handed over and must end.
  bool runs = true;
  // The claim, held for the life of the process (empty when none could be made).
  std::unique_ptr<platform::HeldClaim> claim;
  std::shared_ptr<ShowRequests> requests = std::make_shared<ShowRequests>();
};

// Claims the place of `data_dir`, or hands over to the helper that holds it (with its line on
// standard error). When no claim can be made at all, this start runs as the helper, after a
// line that says why.
InstanceStart claim_instance(platform::InstanceClaims& claims,
                             const std::filesystem::path& data_dir,
                             std::chrono::milliseconds limit = kHandoverLimit);

}  // namespace tavrinel
