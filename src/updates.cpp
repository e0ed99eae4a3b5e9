#include "src/updates.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <set>

#include "src/error_line.h"
#include "src/minisign.h"
#include "src/runtime/sleep.h"
#include "src/updates_start.h"
#include "src/utf8_text.h"

namespace tavrinel {
namespace {

using nlohmann::json;

constexpr std::string_view kPubDateText = "invalid value for `pub_date`: ";
constexpr std::string_view kMissingUrlText = "the `url` field was not set on the updater response";
constexpr std::string_view kMissingSignatureText =
    "the `signature` field was not set on the updater response";
constexpr std::string_view kFallbackPlatformsText = "None of the fallback platforms `";
constexpr std::string_view kFallbackPlatformsEnd =
    "` were found in the response `platforms` object";
constexpr std::string_view kDownloadStatusText = "Download request failed with status: ";
constexpr std::string_view kMoveFailedText = "Failed to move the new app into place";
constexpr std::string_view kRestoreFailedText =
    "failed to install the update and to restore the previous app, which was left at ";
constexpr std::string_view kUserAgent = "tavrinel-helper-updater/";
constexpr std::string_view kNotAReleaseText =
    "The update signature's trusted comment names no release of this program: ";
constexpr std::string_view kCannotInstallText = "The update package cannot be installed: ";
constexpr std::string_view kNotRestartedText =
    "The new version could not be started, so the previous one was put back: ";
// The blocking pool's wait outlasts the transfer's own total limit by this much.
constexpr std::chrono::milliseconds kPoolMargin{5'000};

class SystemUpdateClock final : public UpdateClock {
 public:
  WallTime wall_now() const override { return std::chrono::system_clock::now(); }
  rt::Task<void> sleep_for(std::chrono::milliseconds duration) override {
    return rt::sleep_for(duration);
  }
};

// Semantic versions, ordered by precedence: build metadata takes no part.
struct Version {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre;
};

bool parse_number(std::string_view text, std::uint64_t& out) {
  if (text.empty() || text.size() > 19 || (text.size() > 1 && text[0] == '0') ||
      !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return false;
  }
  out = 0;
  for (const char c : text) {
    out = out * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return true;
}

bool is_identifier(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
  });
}

bool is_numeric(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  for (;;) {
    const auto at = text.find(separator);
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos) {
      return parts;
    }
    text.remove_prefix(at + 1);
  }
}

std::optional<Version> parse_version(std::string_view text) {
  if (const auto plus = text.find('+'); plus != std::string_view::npos) {
    for (const auto part : split(text.substr(plus + 1), '.')) {
      if (!is_identifier(part)) {
        return std::nullopt;
      }
    }
    text = text.substr(0, plus);
  }
  Version version;
  if (const auto dash = text.find('-'); dash != std::string_view::npos) {
    for (const auto part : split(text.substr(dash + 1), '.')) {
      std::uint64_t ignored = 0;
      if (!is_identifier(part) || (is_numeric(part) && !parse_number(part, ignored))) {
        return std::nullopt;
      }
      version.pre.emplace_back(part);
    }
    text = text.substr(0, dash);
  }
  const auto core = split(text, '.');
  if (core.size() != 3 || !parse_number(core[0], version.major) ||
      !parse_number(core[1], version.minor) || !parse_number(core[2], version.patch)) {
    return std::nullopt;
  }
  return version;
}

int compare_identifiers(const std::string& a, const std::string& b) {
  const bool a_numeric = is_numeric(a);
  const bool b_numeric = is_numeric(b);
  if (a_numeric && b_numeric) {
    if (a.size() != b.size()) {
      return a.size() < b.size() ? -1 : 1;
    }
    return a.compare(b);
  }
  if (a_numeric != b_numeric) {
    return a_numeric ? -1 : 1;
  }
  return a.compare(b);
}

bool newer(const Version& a, const Version& b) {
  if (a.major != b.major) {
    return a.major > b.major;
  }
  if (a.minor != b.minor) {
    return a.minor > b.minor;
  }
  if (a.patch != b.patch) {
    return a.patch > b.patch;
  }
  if (a.pre.empty() || b.pre.empty()) {
    return a.pre.empty() && !b.pre.empty();
  }
  for (std::size_t i = 0; i < a.pre.size() && i < b.pre.size(); ++i) {
    if (const int order = compare_identifiers(a.pre[i], b.pre[i]); order != 0) {
      return order > 0;
    }
  }
  return a.pre.size() > b.pre.size();
}

// RFC 3339 date and time: "YYYY-MM-DDTHH:MM:SS", an optional fraction, then "Z" or an offset.
std::optional<std::string> rfc3339_problem(std::string_view text) {
  const auto digits = [&](std::size_t at, std::size_t count, int& out) {
    if (at + count > text.size()) {
      return false;
    }
    out = 0;
    for (std::size_t i = at; i < at + count; ++i) {
      if (text[i] < '0' || text[i] > '9') {
        return false;
      }
      out = out * 10 + (text[i] - '0');
    }
    return true;
  };
  const auto at_is = [&](std::size_t at, std::string_view chars) {
    return at < text.size() && chars.find(text[at]) != std::string_view::npos;
  };
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (!digits(0, 4, year) || !at_is(4, "-") || !digits(5, 2, month) || !at_is(7, "-") ||
      !digits(8, 2, day) || !at_is(10, "Tt ") || !digits(11, 2, hour) || !at_is(13, ":") ||
      !digits(14, 2, minute) || !at_is(16, ":") || !digits(17, 2, second)) {
    return "not a date and time of the form YYYY-MM-DDTHH:MM:SS";
  }
  std::size_t at = 19;
  if (at_is(at, ".")) {
    ++at;
    const auto start = at;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
      ++at;
    }
    if (at == start) {
      return "the fraction of a second has no digits";
    }
  }
  int offset_hour = 0, offset_minute = 0;
  if (at_is(at, "Zz")) {
    ++at;
  } else if (at_is(at, "+-") && digits(at + 1, 2, offset_hour) && at_is(at + 3, ":") &&
             digits(at + 4, 2, offset_minute)) {
    at += 6;
  } else {
    return "the time zone offset is missing or malformed";
  }
  if (at != text.size()) {
    return "trailing input after the date and time";
  }
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12 || day < 1 || day > kDays[month - 1] + (month == 2 && leap ? 1 : 0) ||
      hour > 23 || minute > 59 || second > 60 || offset_hour > 23 || offset_minute > 59) {
    return "a field is out of range";
  }
  return std::nullopt;
}

std::string reason_phrase(long status) {
  switch (status) {
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Payload Too Large";
    case 414:
      return "URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 418:
      return "I'm a teapot";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Entity";
    case 423:
      return "Locked";
    case 424:
      return "Failed Dependency";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 506:
      return "Variant Also Negotiates";
    case 507:
      return "Insufficient Storage";
    case 508:
      return "Loop Detected";
    case 510:
      return "Not Extended";
    case 511:
      return "Network Authentication Required";
    default:
      return {};
  }
}

// A member that must be a string when present; null counts as absent.
Result<std::optional<std::string>> optional_text(const json& object, const char* name) {
  const auto found = object.find(name);
  if (found == object.end() || found->is_null()) {
    return std::optional<std::string>{};
  }
  if (!found->is_string()) {
    return make_error(std::string("invalid type for `") + name + "`: expected a string");
  }
  return std::optional<std::string>(found->get<std::string>());
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

std::string percent_encode(std::string_view text) {
  std::string out;
  for (const unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", c);
      out += hex;
    }
  }
  return out;
}

// The feed address with its placeholders filled, each in plain and in percent-encoded form.
std::string fill_feed_address(std::string url, const UpdaterSettings& settings) {
  const std::pair<std::string_view, std::string> fields[] = {
      {"target", settings.target},
      {"current_version", settings.current_version},
      {"arch", settings.arch},
  };
  for (const auto& [name, value] : fields) {
    const std::string plain = "{{" + std::string(name) + "}}";
    replace_all(url, plain, value);
    replace_all(url, "%7B%7B" + std::string(name) + "%7D%7D", percent_encode(value));
  }
  return url;
}

// Reads the release object of a feed text that holds no byte-order mark and no NUL byte. A member
// named twice in any object refuses the release: the reader would silently keep the last one,
// so the feed could show one version and install another.
Result<std::optional<UpdateRecord>> read_release_object(std::span<const std::uint8_t> body,
                                                        const UpdaterSettings& settings) {
  std::vector<std::set<std::string>> names;
  std::optional<std::string> repeated;
  const json::parser_callback_t watch = [&](int, json::parse_event_t event, json& parsed) {
    if (event == json::parse_event_t::object_start) {
      names.emplace_back();
    } else if (event == json::parse_event_t::object_end) {
      names.pop_back();
    } else if (event == json::parse_event_t::key && !names.empty() &&
               !names.back().insert(parsed.get<std::string>()).second && !repeated) {
      repeated = parsed.get<std::string>();
    }
    return true;
  };
  json release = json::parse(body.begin(), body.end(), watch, false);
  if (release.is_discarded() || !release.is_object()) {
    return make_error("the release JSON from the remote is not a JSON object");
  }
  if (repeated) {
    return make_error("duplicate field `" + *repeated + "`");
  }
  const auto version_member = release.find("version");
  const auto name_member = release.find("name");
  if (version_member != release.end() && name_member != release.end()) {
    return make_error("duplicate field `version`");
  }
  const auto version_at = version_member != release.end() ? version_member : name_member;
  if (version_at == release.end()) {
    return make_error("missing field `version`");
  }
  if (!version_at->is_string()) {
    return make_error("invalid type for `version`: expected a string");
  }
  UpdateRecord record;
  record.version = version_at->get<std::string>();
  record.current_version = settings.current_version;
  const auto version = parse_version(record.version);
  if (!version) {
    return make_error("invalid value for `version`: \"" + record.version +
                      "\" is not a semantic version");
  }
  auto notes = optional_text(release, "notes");
  if (!notes) {
    return notes.error();
  }
  record.notes = std::move(*notes);
  auto pub_date = optional_text(release, "pub_date");
  if (!pub_date) {
    return pub_date.error();
  }
  if (*pub_date) {
    if (const auto problem = rfc3339_problem(**pub_date)) {
      return make_error(std::string(kPubDateText) + *problem);
    }
  }
  record.pub_date = std::move(*pub_date);

  const json* entry = &release;
  const auto platforms = release.find("platforms");
  const bool has_platforms = platforms != release.end() && !platforms->is_null();
  if (has_platforms && !platforms->is_object()) {
    return make_error("invalid type for `platforms`: expected an object");
  }
  if (!has_platforms) {
    for (const auto* name : {"url", "signature"}) {
      auto member = optional_text(release, name);
      if (!member) {
        return member.error();
      }
      if (!*member) {
        return make_error(
            std::string(std::string_view(name) == "url" ? kMissingUrlText : kMissingSignatureText));
      }
    }
  }

  const auto running = parse_version(settings.current_version);
  if (!running) {
    return make_error("the application's version \"" + settings.current_version +
                      "\" is not a semantic version");
  }
  if (!newer(*version, *running)) {
    return std::optional<UpdateRecord>{};
  }

  if (has_platforms) {
    entry = nullptr;
    for (const auto& key : settings.platform_keys) {
      if (const auto found = platforms->find(key); found != platforms->end()) {
        entry = &*found;
        record.platform_key = key;
        break;
      }
    }
    if (entry == nullptr) {
      std::string tried;
      for (const auto& key : settings.platform_keys) {
        tried += (tried.empty() ? "\"" : ", \"") + key + "\"";
      }
      return make_error(std::string(kFallbackPlatformsText) + "[" + tried + "]" +
                        std::string(kFallbackPlatformsEnd));
    }
    if (!entry->is_object()) {
      return make_error("invalid type for the `" + record.platform_key +
                        "` platform: expected an object");
    }
  }
  auto url = optional_text(*entry, "url");
  if (!url) {
    return url.error();
  }
  if (!*url) {
    return make_error(std::string(kMissingUrlText));
  }
  auto signature = optional_text(*entry, "signature");
  if (!signature) {
    return signature.error();
  }
  if (!*signature) {
    return make_error(std::string(kMissingSignatureText));
  }
  auto parsed = platform::parse_url(**url);
  if (!parsed) {
    return make_error("invalid value for `url`: " + parsed.error().message);
  }
  record.url = std::move(*parsed);
  record.signature = std::move(**signature);
  return std::optional<UpdateRecord>(std::move(record));
}

// Runs one transfer on the blocking pool; the client and the request are owned by the job, so a
// late end of the transfer touches nothing of the caller.
rt::Task<Result<platform::HttpResponse>> transfer(std::shared_ptr<platform::HttpClient> http,
                                                  platform::HttpRequest request,
                                                  rt::BlockingPool& pool) {
  const auto limit = request.total_limit + kPoolMargin;
  auto job = [http = std::move(http), request = std::move(request)] { return http->get(request); };
  auto outcome = co_await pool.run(std::move(job), limit);
  if (!outcome) {
    co_return make_error("the transfer did not finish in time");
  }
  co_return std::move(*outcome);
}

// Whether the signed trusted comment names this program, the offered version, which must be
// newer than the running one, and this machine's platform key.
Result<void> check_signed_release(std::string_view comment, const UpdateRecord& record,
                                  const UpdaterSettings& settings) {
  const auto fields = split(comment, ' ');
  if (fields.size() != 3 || fields[0] != kProgramName || !parse_version(fields[1])) {
    return make_error(std::string(kNotAReleaseText) + "\"" + std::string(comment) + "\"");
  }
  const auto version = fields[1];
  const auto platform_key = fields[2];
  if (version != record.version) {
    return make_error("The update package is signed as version " + std::string(version) +
                      ", but the feed offers version " + record.version);
  }
  const auto running = parse_version(settings.current_version);
  if (!running || !newer(*parse_version(version), *running)) {
    return make_error("The update package's version " + std::string(version) +
                      " is not newer than the running version " + settings.current_version);
  }
  const auto machine = settings.machine_platform_key();
  if (platform_key != machine) {
    return make_error("The update package is signed for " + std::string(platform_key) +
                      ", not for this machine (" + machine + ")");
  }
  return {};
}

// Checks the downloaded package's signature, and what it was signed for, against the record and
// this machine, unpacks it beside the installed bundle, checks its program, writes the note the
// restart's new program reads and swaps it in. Nothing of the package is written before its
// signature and what it was signed for have been checked, and nothing is swapped before the note
// is on disk: without it a new version that dies at start could not be put back.
Result<void> install_package(const MinisignPublicKey& key, std::span<const std::uint8_t> package,
                             const UpdateRecord& record, const UpdaterSettings& settings,
                             const UpdaterServices& services) {
  const auto comment = minisign_verify(key, record.signature, package);
  if (!comment) {
    return comment.error();
  }
  if (auto release = check_signed_release(*comment, record, settings); !release) {
    return release;
  }
  auto staging = services.installer->make_staging();
  if (!staging) {
    return make_error(std::string(kCannotInstallText) + staging.error().message);
  }
  if (auto unpacked = services.archive->unpack(package, *staging); !unpacked) {
    services.installer->discard(*staging);
    return make_error("Could not unpack the update package: " + unpacked.error().message);
  }
  if (auto runnable = services.installer->check_new_bundle(*staging, record.version); !runnable) {
    services.installer->discard(*staging);
    return make_error(std::string(kCannotInstallText) + runnable.error().message);
  }
  if (auto noted = services.installer->write_note(
          *staging, restart_note_text({.stage = RestartStage::NotStarted, .update = record}));
      !noted) {
    services.installer->discard(*staging);
    return make_error(std::string(kCannotInstallText) + noted.error().message);
  }
  if (const auto failure = services.installer->replace(*staging)) {
    if (failure->old_bundle_left_at) {
      return make_error(std::string(kRestoreFailedText) + failure->old_bundle_left_at->string());
    }
    return make_error(std::string(kMoveFailedText));
  }
  return {};
}

}  // namespace

std::string release_trusted_comment(std::string_view version, std::string_view platform_key) {
  return std::string(kProgramName) + " " + std::string(version) + " " + std::string(platform_key);
}

std::string install_marker_text(std::string_view platform_key) {
  return std::string(kProgramName) + " " + std::string(platform_key);
}

Result<std::optional<UpdateRecord>> read_release(std::span<const std::uint8_t> body,
                                                 const UpdaterSettings& settings) {
  // The reader would skip a byte-order mark and take a NUL byte for the end of the input, and so
  // accept whatever follows it; neither may stand in a JSON text.
  const std::string_view text(reinterpret_cast<const char*>(body.data()), body.size());
  if (starts_with_byte_order_mark(text)) {
    return make_error("the release JSON from the remote starts with a byte-order mark");
  }
  if (text.find('\0') != std::string_view::npos) {
    return make_error("the release JSON from the remote holds a NUL byte");
  }
  return read_release_object(body, settings);
}

std::shared_ptr<UpdateClock> system_update_clock() {
  static const auto clock = std::make_shared<SystemUpdateClock>();
  return clock;
}

std::optional<std::uint64_t> age_in_seconds(WallTime stored, WallTime now) {
  if (now < stored) {
    return std::nullopt;
  }
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(now - stored).count());
}

UpdaterSettings updater_settings_for_this_system(std::string public_key,
                                                 std::string current_version) {
#if defined(__aarch64__)
  const std::string arch = "aarch64";
#else
  const std::string arch = "x86_64";
#endif
  UpdaterSettings settings;
  settings.public_key = std::move(public_key);
  settings.current_version = std::move(current_version);
  settings.target = "linux";
  settings.arch = arch;
  settings.platform_keys = {"linux-" + arch};
  return settings;
}

Updater::Updater(UpdaterSettings settings, UpdaterServices services)
    : settings_(std::move(settings)), services_(std::move(services)) {}

Result<void> Updater::set_feed(std::string_view feed_url) {
  if (platform::url_scheme(feed_url) != "https") {
    return make_error("The update feed address must use https: " + std::string(feed_url));
  }
  feed_url_ = std::string(feed_url);
  return {};
}

rt::Task<Result<std::optional<UpdateRecord>>> Updater::check(rt::BlockingPool& pool) const {
  platform::HttpRequest request;
  request.url = fill_feed_address(feed_url_, settings_);
  request.headers = {{"Accept", "application/json"}};
  request.user_agent = std::string(kUserAgent) + settings_.current_version;
  request.connect_limit = settings_.limits.connect;
  request.total_limit = settings_.limits.feed_total;
  request.max_body_bytes = settings_.limits.feed_max_bytes;
  auto response = co_await transfer(services_.http, std::move(request), pool);
  if (!response) {
    co_return make_error("Could not fetch the update feed: " + response.error().message);
  }
  if (response->status == 204) {
    co_return std::optional<UpdateRecord>{};
  }
  if (response->status < 200 || response->status > 299) {
    co_return make_error(std::string(kNoValidReleaseText));
  }
  co_return read_release(response->body, settings_);
}

rt::Task<Result<void>> Updater::download_and_install(UpdateRecord record,
                                                     rt::BlockingPool& pool) const {
  const auto key = minisign_public_key_from_setting(settings_.public_key);
  if (!key) {
    co_return key.error();
  }
  if (platform::url_scheme(record.url) != "https") {
    co_return make_error("The update package address must use https: " + record.url);
  }
  if (auto allowed = services_.installer->check_install_folder(); !allowed) {
    co_return allowed;
  }
  platform::HttpRequest request;
  request.url = record.url;
  request.headers = {{"Accept", "application/octet-stream"}};
  request.user_agent = std::string(kUserAgent) + settings_.current_version;
  request.connect_limit = settings_.limits.connect;
  request.total_limit = settings_.limits.package_total;
  request.max_body_bytes = settings_.limits.package_max_bytes;
  auto response = co_await transfer(services_.http, std::move(request), pool);
  if (!response) {
    co_return make_error("Could not download the update package: " + response.error().message);
  }
  if (response->status < 200 || response->status > 299) {
    std::string status = std::to_string(response->status);
    if (const auto reason = reason_phrase(response->status); !reason.empty()) {
      status += " " + reason;
    }
    co_return make_error("`" + std::string(kDownloadStatusText) + status + "`");
  }

  co_return install_package(*key, response->body, record, settings_, services_);
}

std::optional<WallTime> Updates::last_check() const {
  std::lock_guard lock(last_check_mutex_);
  return last_check_;
}

void Updates::set_last_check(WallTime at) {
  std::lock_guard lock(last_check_mutex_);
  last_check_ = at;
}

std::optional<UpdateRecord> Updates::found() const {
  std::lock_guard lock(found_mutex_);
  return found_;
}

void Updates::set_found(std::optional<UpdateRecord> record) {
  bool other_update = false;
  {
    std::lock_guard lock(found_mutex_);
    other_update = !record || !found_ || record->version != found_->version;
    found_ = std::move(record);
  }
  // An error spoke of the update it tried; another update starts with none.
  if (other_update) {
    set_install_error(std::nullopt);
  }
}

UpdateCheck Updates::check() const {
  std::lock_guard lock(check_mutex_);
  return check_;
}

void Updates::set_check(UpdateCheck check) {
  std::lock_guard lock(check_mutex_);
  check_ = check;
}

std::optional<std::string> Updates::install_error() const {
  std::lock_guard lock(install_error_mutex_);
  return install_error_;
}

void Updates::set_install_error(std::optional<std::string> error) {
  std::lock_guard lock(install_error_mutex_);
  install_error_ = std::move(error);
}

namespace {

rt::Task<void> stale_check_task(UpdateHandle app) {
  auto ignored = co_await run_update_check(app);
  static_cast<void>(ignored);
}

rt::Task<void> user_check_task(UpdateHandle app) {
  auto outcome = co_await run_update_check(app);
  const auto now = app->clock->wall_now();
  if (!outcome) {
    app->updates->set_check(UpdateCheck{UpdateCheckState::Failed, now});
  } else if (*outcome) {
    app->updates->set_check(UpdateCheck{UpdateCheckState::None, std::nullopt});
  } else {
    app->updates->set_check(UpdateCheck{UpdateCheckState::Latest, now});
  }
}

// Clears the install flag however the installation ends.
class InstallingFlag {
 public:
  explicit InstallingFlag(Updates& updates) : updates_(updates) {}
  InstallingFlag(const InstallingFlag&) = delete;
  InstallingFlag& operator=(const InstallingFlag&) = delete;
  ~InstallingFlag() { updates_.end_installing(); }

 private:
  Updates& updates_;
};

// Starts the newly installed program in place of this process; its start reads the note the swap
// left beside the previous bundle. When it cannot be started, the previous bundle goes back in
// its place.
Result<void> restart_or_roll_back(const UpdaterServices& services) {
  const auto restarted = services.restarter->restart();
  if (restarted) {
    return restarted;
  }
  if (const auto failure = services.installer->roll_back()) {
    if (failure->old_bundle_left_at) {
      return make_error(std::string(kRestoreFailedText) + failure->old_bundle_left_at->string());
    }
    return make_error("The new version could not be started (" + restarted.error().message +
                      ") nor the previous one put back: " + failure->reason);
  }
  return make_error(std::string(kNotRestartedText) + restarted.error().message);
}

// Downloads, installs and restarts with the install flag set; the flag is cleared however this
// ends.
rt::Task<Result<void>> install_record(UpdateHandle app, UpdateRecord record) {
  const InstallingFlag flag(*app->updates);
  const Updater updater(app->settings, app->services);
  auto installed = co_await updater.download_and_install(record, app->runtime->blocking());
  if (!installed) {
    co_return installed;
  }
  co_return restart_or_roll_back(app->services);
}

// One check with its raw error texts.
rt::Task<Result<bool>> check_and_store(UpdateHandle app) {
  app->updates->set_last_check(app->clock->wall_now());
  const std::string address = app->site_url() + std::string(kFeedPathTemplate);
  auto feed_url = platform::parse_url(address);
  if (!feed_url) {
    co_return feed_url.error();
  }
  Updater updater(app->settings, app->services);
  if (auto set = updater.set_feed(*feed_url); !set) {
    co_return set.error();
  }
  auto outcome = co_await updater.check(app->runtime->blocking());
  if (!outcome) {
    co_return outcome.error();
  }
  const bool found = outcome->has_value();
  app->updates->set_found(std::move(*outcome));
  co_return found;
}

}  // namespace

rt::Task<void> update_check_loop(UpdateHandle app) {
  co_await app->clock->sleep_for(kFirstCheckDelay);
  for (;;) {
    if (update_check_due(*app, kPeriodicCheckAge)) {
      auto outcome = co_await run_update_check(app);
      if (!outcome) {
        write_error_line(kUpdateCheckFailedLine, outcome.error().message);
      }
    }
    co_await app->clock->sleep_for(kCheckInterval);
  }
}

bool update_check_due(const UpdateContext& app, std::uint64_t min_age_seconds) {
  const auto last = app.updates->last_check();
  if (!last) {
    return true;
  }
  const auto age = age_in_seconds(*last, app.clock->wall_now());
  return !age || *age >= min_age_seconds;
}

void check_updates_if_stale(UpdateHandle app) {
  if (update_check_due(*app, kStaleCheckAge)) {
    auto* runtime = app->runtime;
    runtime->spawn(stale_check_task(std::move(app)));
  }
}

void check_updates_now(UpdateHandle app) {
  app->updates->set_check(UpdateCheck{UpdateCheckState::Checking, app->clock->wall_now()});
  auto* runtime = app->runtime;
  runtime->spawn(user_check_task(std::move(app)));
}

rt::Task<Result<bool>> run_update_check(UpdateHandle app) {
  auto found = co_await check_and_store(std::move(app));
  if (!found) {
    co_return make_error(escape_control_characters(found.error().message));
  }
  co_return found;
}

rt::Task<Result<void>> install_stored_update(UpdateHandle app) {
  auto record = app->updates->found();
  if (!record) {
    co_return make_error(std::string(kNoUpdateAvailableText));
  }
  if (app->updates->begin_installing()) {
    co_return Result<void>{};
  }
  app->updates->set_install_error(std::nullopt);
  auto installed = co_await install_record(app, std::move(*record));
  if (!installed) {
    // Entry names, the trusted comment and the new program's output come from outside: none
    // may break the log line or the text the user reads.
    installed = make_error(escape_control_characters(installed.error().message));
    app->updates->set_install_error(installed.error().message);
    write_error_line(kUpdateInstallFailedLine, installed.error().message);
  }
  co_return installed;
}

}  // namespace tavrinel
