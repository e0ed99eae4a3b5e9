#pragma once

// A restarter for tests: counts the restarts it was asked for and returns, as if the new
// instance had taken over.

#include <atomic>

#include "platform/restarter/restarter.h"

namespace tavrinel::platform {

class FakeRestarter final : public Restarter {
 public:
  Result<void> restart() override {
    ++restarts_;
    return {};
  }
  int restarts() const { return restarts_; }

 private:
  std::atomic<int> restarts_{0};
};

}  // namespace tavrinel::platform
