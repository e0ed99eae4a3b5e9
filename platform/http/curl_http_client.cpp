/*
 * Fetches HTTPS resources into memory through libcurl, and checks URLs with libcurl's own parser.
 * Each `get` builds a fresh easy handle, so calls share no transfer state. While curl_easy_perform
 * runs, the body arrives piece by piece in write_body, which appends to the response through a
 * Sink and refuses whatever would pass the size limit. Handles and lists sit in unique_ptrs, so
 * early returns release them.
 */
#include "platform/http/curl_http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <mutex>

namespace tavrinel::platform {
namespace {

// Both the client's constructor and parse_url come through here before using libcurl; concurrent
// first callers wait until the one initialisation has finished.
void curl_ready() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyDeleter {
  void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};
struct ListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
struct UrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

struct Sink {
  std::vector<std::uint8_t>* body;
  std::size_t limit;
  bool too_large = false;
};

std::size_t write_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& sink = *static_cast<Sink*>(user);
  const std::size_t bytes = size * count;
  // Compares with the room left, which cannot wrap because the body never exceeds the limit. With
  // a limit of 1000 and 900 bytes stored, 100 more are taken and 101 are refused.
  if (bytes > sink.limit - sink.body->size()) {
    sink.too_large = true;
    return 0;  // ends the transfer
  }
  sink.body->insert(sink.body->end(), data, data + bytes);
  return bytes;
}

}  // namespace

Result<std::string> parse_url(std::string_view text) {
  curl_ready();
  std::unique_ptr<CURLU, UrlDeleter> url(curl_url());
  if (!url) {
    return make_error("out of memory");
  }
  const std::string owned(text);
  // Without flags the parser guesses no scheme, so "example.org/x" is an error.
  if (const auto code = curl_url_set(url.get(), CURLUPART_URL, owned.c_str(), 0);
      code != CURLUE_OK) {
    return make_error(curl_url_strerror(code));
  }
  char* full = nullptr;
  if (const auto code = curl_url_get(url.get(), CURLUPART_URL, &full, 0); code != CURLUE_OK) {
    return make_error(curl_url_strerror(code));
  }
  std::string result(full);
  curl_free(full);
  return result;
}

std::string url_scheme(std::string_view url) {
  const auto colon = url.find(':');
  std::string scheme(url.substr(0, colon == std::string_view::npos ? 0 : colon));
  std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return scheme;
}

CurlHttpClient::CurlHttpClient(std::optional<std::filesystem::path> ca_file)
    : ca_file_(std::move(ca_file)) {
  curl_ready();
}

Result<HttpResponse> CurlHttpClient::get(const HttpRequest& request) {
  std::unique_ptr<CURL, EasyDeleter> curl(curl_easy_init());
  if (!curl) {
    return make_error("out of memory");
  }
  std::unique_ptr<curl_slist, ListDeleter> headers;
  for (const auto& [name, value] : request.headers) {
    const std::string line = name + ": " + value;
    curl_slist* grown = curl_slist_append(headers.get(), line.c_str());
    if (grown == nullptr) {
      return make_error("out of memory");
    }
    // The grown list contains the old nodes, so the old pointer must be released first; a plain
    // reset would free them. When the append fails, the old list is untouched and still owned.
    headers.release();
    headers.reset(grown);
  }

  HttpResponse response;
  Sink sink{&response.body, request.max_body_bytes};
  char error_text[CURL_ERROR_SIZE] = {};
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  // Redirects have a protocol list of their own; a redirect to plain http fails the transfer.
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  if (ca_file_) {
    // Clearing CAPATH as well removes the default certificate directory, which would otherwise be
    // consulted besides this file.
    curl_easy_setopt(c, CURLOPT_CAINFO, ca_file_->c_str());
    curl_easy_setopt(c, CURLOPT_CAPATH, nullptr);
  }
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connect_limit.count()));
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(request.total_limit.count()));
  // Stops a transfer whose announced size is too large; write_body counts what really arrives, so
  // the limit also holds when no size is announced.
  curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(request.max_body_bytes));
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  if (!request.user_agent.empty()) {
    curl_easy_setopt(c, CURLOPT_USERAGENT, request.user_agent.c_str());
  }
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &write_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_text);

  const CURLcode code = curl_easy_perform(c);
  // Comes before the check of `code`, because a refusal by write_body reaches libcurl as a mere
  // write error. Both ways of passing the limit thus report the same kind of text.
  if (sink.too_large) {
    return make_error(curl_easy_strerror(CURLE_FILESIZE_EXCEEDED));
  }
  if (code != CURLE_OK) {
    return make_error(error_text[0] != '\0' ? std::string(error_text) : curl_easy_strerror(code));
  }
  // After redirects this is the status of the last response.
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &response.status);
  return response;
}

}  // namespace tavrinel::platform
