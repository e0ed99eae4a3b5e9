/*
 * One mutex guards the answer and both lists, so a test can set or read them while another thread
 * is opening things.
 */
#pragma once

// An opener for tests: records what it was asked to open and answers as told.

#include <mutex>
#include <string>
#include <vector>

#include "platform/applications/applications.h"

namespace tavrinel::platform {

class FakeOpener final : public Opener {
 public:
  bool open_application(const std::string& path) override {
    std::lock_guard lock(mutex_);
    // Recorded whatever the answer, so a request that is told to fail is listed too.
    applications_.push_back(path);
    return succeed_;
  }
  bool open_address(const std::string& address) override {
    std::lock_guard lock(mutex_);
    addresses_.push_back(address);
    return succeed_;
  }

  void set_succeed(bool succeed) {
    std::lock_guard lock(mutex_);
    succeed_ = succeed;
  }
  // A copy made under the lock, in call order with repeats kept; later requests do not change it.
  std::vector<std::string> applications() const {
    std::lock_guard lock(mutex_);
    return applications_;
  }
  std::vector<std::string> addresses() const {
    std::lock_guard lock(mutex_);
    return addresses_;
  }

 private:
  mutable std::mutex mutex_;
  bool succeed_ = true;
  std::vector<std::string> applications_;
  std::vector<std::string> addresses_;
};

}  // namespace tavrinel::platform
