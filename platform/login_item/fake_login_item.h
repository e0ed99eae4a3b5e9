#pragma once

// A login-item service for tests: it reports the status the test sets (each of the four the
// system knows), records the calls, and can refuse registration and unregistration.

#include "platform/login_item/login_item.h"

#include <vector>

namespace tavrinel::platform {

class FakeLoginItemService final : public LoginItemService {
 public:
  enum class Call { Register, Unregister, OpenSettings };

  LoginItemStatus status() override { return status_; }
  Result<void> register_app() override {
    calls_.push_back(Call::Register);
    if (refuse_) {
      return make_error("refused by the fake");
    }
    status_ = needs_approval_ ? LoginItemStatus::RequiresApproval : LoginItemStatus::Enabled;
    return {};
  }
  Result<void> unregister_app() override {
    calls_.push_back(Call::Unregister);
    if (refuse_) {
      return make_error("refused by the fake");
    }
    status_ = LoginItemStatus::NotRegistered;
    return {};
  }
  void open_login_items_settings() override { calls_.push_back(Call::OpenSettings); }

  void set_status(LoginItemStatus status) { status_ = status; }
  void set_refuse(bool refuse) { refuse_ = refuse; }
  // Registration succeeds but leaves the item waiting for the user's approval.
  void set_needs_approval(bool needs_approval) { needs_approval_ = needs_approval; }
  const std::vector<Call>& calls() const { return calls_; }

 private:
  LoginItemStatus status_ = LoginItemStatus::NotRegistered;
  bool refuse_ = false;
  bool needs_approval_ = false;
  std::vector<Call> calls_;
};

}  // namespace tavrinel::platform
