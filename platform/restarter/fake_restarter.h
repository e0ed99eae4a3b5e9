#pragma once

// A restarter for tests: counts the restarts it was asked for and returns, as if the new
// instance had taken over, or fails with a given text.

#include <atomic>
#include <mutex>
#include <optional>
#include <string>

#include "platform/restarter/restarter.h"

namespace tavrinel::platform {

class FakeRestarter final : public Restarter {
 public:
  void fail_with(std::optional<std::string> text) {
    std::lock_guard lock(mutex_);
    failure_ = std::move(text);
  }
  int restarts() const { return restarts_; }

  Result<void> restart() override {
    ++restarts_;
    std::lock_guard lock(mutex_);
    if (failure_) {
      return make_error(*failure_);
    }
    return {};
  }

 private:
  std::atomic<int> restarts_{0};
  std::mutex mutex_;
  std::optional<std::string> failure_;
};

}  // namespace tavrinel::platform
