#pragma once

// An HTTP client for tests: answers from a table of addresses, counts the requests, and can be
// told to fail every transfer with a given text.

#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "platform/http/http_client.h"

namespace tavrinel::platform {

class FakeHttpClient final : public HttpClient {
 public:
  void answer(const std::string& url, long status, std::string body = {}) {
    std::lock_guard lock(mutex_);
    answers_[url] = HttpResponse{status, std::vector<std::uint8_t>(body.begin(), body.end())};
  }
  void fail_with(std::optional<std::string> text) {
    std::lock_guard lock(mutex_);
    failure_ = std::move(text);
  }
  int requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

  Result<HttpResponse> get(const HttpRequest& request) override {
    std::lock_guard lock(mutex_);
    ++requests_;
    if (failure_) {
      return make_error(*failure_);
    }
    const auto found = answers_.find(request.url);
    if (found == answers_.end()) {
      return HttpResponse{404, {}};
    }
    return found->second;
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::string, HttpResponse> answers_;
  std::optional<std::string> failure_;
  int requests_ = 0;
};

}  // namespace tavrinel::platform
