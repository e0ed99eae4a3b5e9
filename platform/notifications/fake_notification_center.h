#pragma once

// A notification centre for tests: it records what was posted and answers as the test says.

#include "platform/notifications/notification_center.h"

#include <mutex>
#include <utility>
#include <vector>

namespace tavrinel::platform {

class FakeNotificationCenter final : public NotificationCenter {
 public:
  struct Posted {
    std::string title;
    std::string body;
    bool operator==(const Posted&) const = default;
  };

  bool post(std::string_view title, std::string_view body) override {
    std::lock_guard lock(mutex_);
    if (!server_answers_) {
      return false;
    }
    posted_.push_back({std::string(title), std::string(body)});
    return true;
  }

  // False: no server answers, and post refuses.
  void set_server_answers(bool answers) {
    std::lock_guard lock(mutex_);
    server_answers_ = answers;
  }
  std::vector<Posted> posted() const {
    std::lock_guard lock(mutex_);
    return posted_;
  }

 private:
  mutable std::mutex mutex_;
  bool server_answers_ = true;
  std::vector<Posted> posted_;
};

}  // namespace tavrinel::platform
