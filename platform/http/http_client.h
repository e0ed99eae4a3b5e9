#pragma once

// An HTTPS client for the update feed and packages: one GET, received whole into memory, with a
// connect limit, a total limit and a size limit that the caller sets.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "src/result.h"

namespace tavrinel::platform {

struct HttpRequest {
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string user_agent;
  std::chrono::milliseconds connect_limit{10'000};
  std::chrono::milliseconds total_limit{30'000};
  // A body larger than this ends the transfer with an error.
  std::size_t max_body_bytes = 1 << 20;
};

struct HttpResponse {
  long status = 0;
  std::vector<std::uint8_t> body;
};

class HttpClient {
 public:
  virtual ~HttpClient() = default;
  // Blocks until the response is in, a limit is reached or the transfer fails. The address and
  // every redirect must use https; a response of any status is a success of the transfer. The
  // error text is the transfer library's own description of what went wrong.
  virtual Result<HttpResponse> get(const HttpRequest& request) = 0;
};

// The address checked and written out again as the URL parser understands it; the error is the
// parser's own text.
Result<std::string> parse_url(std::string_view url);

// The scheme of an address that parse_url accepted, in lower case.
std::string url_scheme(std::string_view url);

}  // namespace tavrinel::platform
