#pragma once

// A responder for tests: it keeps what is registered in memory, logs every call, and can be told
// to fail its creation or its registrations.

#include <map>
#include <mutex>
#include <optional>

#include "platform/dns_sd/dns_sd_responder.h"

namespace tavrinel::platform {

class FakeDnsSdResponder final : public DnsSdResponder {
 public:
  // What the fake saw, shared with the test after the responder went to its owner.
  struct Log {
    std::mutex mutex;
    std::vector<std::string> calls;  // "register <full name>" or "unregister <full name>"
    std::map<std::string, ServiceRecord> offered;
    std::optional<std::string> register_error;  // set: every registration fails with it
  };

  explicit FakeDnsSdResponder(std::shared_ptr<Log> log) : log_(std::move(log)) {}

  Result<void> register_record(const ServiceRecord& record) override {
    std::lock_guard lock(log_->mutex);
    log_->calls.push_back("register " + record.full_name());
    if (log_->register_error) {
      return make_error(*log_->register_error);
    }
    log_->offered.insert_or_assign(record.full_name(), record);
    return {};
  }

  void unregister(std::string_view full_name) override {
    std::lock_guard lock(log_->mutex);
    log_->calls.push_back("unregister " + std::string(full_name));
    log_->offered.erase(std::string(full_name));
  }

  // A factory that makes responders sharing `log`, or fails with `error`.
  static ResponderFactory factory(std::shared_ptr<Log> log,
                                  std::optional<std::string> error = std::nullopt) {
    return [log, error]() -> Result<std::unique_ptr<DnsSdResponder>> {
      if (error) {
        return make_error(*error);
      }
      return std::unique_ptr<DnsSdResponder>(std::make_unique<FakeDnsSdResponder>(log));
    };
  }

 private:
  std::shared_ptr<Log> log_;
};

}  // namespace tavrinel::platform
