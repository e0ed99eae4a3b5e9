/*
 * Stands in for a notification server by keeping each accepted post and each withdrawal in memory.
 * One mutex guards the records and the answer switch, so a test can read them while other threads
 * post. Withdrawals are only logged: they do not remove anything from the posted list.
 */
#pragma once

// A notification centre for tests: it records what was posted and answers as the test says.

#include "platform/notifications/notification_center.h"

#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace tavrinel::platform {

class FakeNotificationCenter final : public NotificationCenter {
 public:
  struct Posted {
    std::string title;
    std::string body;
    std::string tag;
    bool operator==(const Posted&) const = default;
  };

  bool post(std::string_view tag, std::string_view title, std::string_view body) override {
    std::lock_guard lock(mutex_);
    // A refused post leaves no record, so posted() holds accepted ones only.
    if (!server_answers_) {
      return false;
    }
    posted_.push_back({std::string(title), std::string(body), std::string(tag)});
    return true;
  }
  void withdraw(std::string_view tag) override {
    std::lock_guard lock(mutex_);
    withdrawn_.emplace_back(tag);
  }
  // Returns at once whatever the limit, and adds no tags to withdrawn_.
  void withdraw_all(std::chrono::milliseconds) override {
    std::lock_guard lock(mutex_);
    ++withdrawn_all_;
  }

  // False: no server answers, and post refuses.
  void set_server_answers(bool answers) {
    std::lock_guard lock(mutex_);
    server_answers_ = answers;
  }
  // Returns a copy taken under the lock, which later posts do not change.
  std::vector<Posted> posted() const {
    std::lock_guard lock(mutex_);
    return posted_;
  }
  std::vector<std::string> withdrawn() const {
    std::lock_guard lock(mutex_);
    return withdrawn_;
  }
  int withdrawn_all() const {
    std::lock_guard lock(mutex_);
    return withdrawn_all_;
  }

 private:
  mutable std::mutex mutex_;
  bool server_answers_ = true;
  std::vector<Posted> posted_;
  std::vector<std::string> withdrawn_;
  int withdrawn_all_ = 0;
};

}  // namespace tavrinel::platform
