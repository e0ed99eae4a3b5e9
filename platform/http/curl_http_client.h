#pragma once

// The HTTPS client over libcurl. Server certificates are checked against the system's trust
// store, or against `ca_file` alone when one is given (tests pass the certificate of a CA they
// made themselves).

#include <filesystem>
#include <optional>

#include "platform/http/http_client.h"

namespace tavrinel::platform {

class CurlHttpClient final : public HttpClient {
 public:
  explicit CurlHttpClient(std::optional<std::filesystem::path> ca_file = std::nullopt);
  Result<HttpResponse> get(const HttpRequest& request) override;

 private:
  std::optional<std::filesystem::path> ca_file_;
};

}  // namespace tavrinel::platform
