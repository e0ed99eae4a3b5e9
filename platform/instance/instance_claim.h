#pragma once

// The claim of the one running helper of a place (a user's data folder), and the way a later
// start asks the running helper to show itself.

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "src/result.h"

namespace tavrinel::platform {

// A claim this process holds. While it lives, later starts see the place taken and their
// requests reach `on_show`; the claim goes when it is dropped or the process ends in any way.
class HeldClaim {
 public:
  virtual ~HeldClaim() = default;
};

class InstanceClaims {
 public:
  virtual ~InstanceClaims() = default;

  // Claims the place `name` for this process. A held claim answers every request of a later
  // start to show itself, calling `on_show` on a thread of its own. Null when another running
  // process holds the place; an error when the claim cannot be made or checked at all.
  virtual Result<std::unique_ptr<HeldClaim>> claim(const std::string& name,
                                                   std::function<void()> on_show) = 0;

  // Asks the holder of the place `name` to show itself. True once it acknowledged the request;
  // false when it did not within `limit` (it is starting and not listening yet, or stalled).
  virtual bool ask_to_show(const std::string& name, std::chrono::milliseconds limit) = 0;
};

}  // namespace tavrinel::platform
