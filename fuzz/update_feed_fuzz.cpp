// The update feed, fetched from the pairing site over the network: any text may come back. What
// the reader offers must stand in the text as a strict JSON release, with no member named twice,
// newer than the running version, for one of this machine's platform keys.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fuzz/fuzz_support.h"
#include "src/updates.h"

using namespace tavrinel;

namespace {

// The settings are made once and shared by every run, with fixed keys and architecture, so what a
// feed yields does not depend on the machine that runs the target.
const UpdaterSettings& settings() {
  static const UpdaterSettings value = [] {
    auto made = updater_settings_for_this_system("", "1.0.0");
    made.arch = "x86_64";
    made.platform_keys = {"linux-x86_64-folder", "linux-x86_64"};
    return made;
  }();
  return value;
}

std::span<const std::uint8_t> bytes_of(const std::string& text) {
  // The span borrows the text's bytes; a temporary passed here lives until the end of the full
  // expression, long enough for the read_release call around it.
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

bool same(const std::optional<UpdateRecord>& a, const std::optional<UpdateRecord>& b) {
  if (!a || !b) {
    return !a && !b;
  }
  return a->version == b->version && a->notes == b->notes && a->pub_date == b->pub_date &&
         a->platform_key == b->platform_key && a->url == b->url && a->signature == b->signature;
}

// Whether some object of the JSON text names a member twice.
bool names_a_member_twice(const std::string& text) {
  // One set of names per open object, innermost last, so {"a":1,"b":{"a":2}} is fine while
  // {"a":1,"a":2} is not. The parsed value could not tell, as it keeps one member per name.
  std::vector<std::set<std::string>> names;
  bool twice = false;
  const nlohmann::json::parser_callback_t watch = [&](int, nlohmann::json::parse_event_t event,
                                                      nlohmann::json& parsed) {
    if (event == nlohmann::json::parse_event_t::object_start) {
      names.emplace_back();
    } else if (event == nlohmann::json::parse_event_t::object_end) {
      names.pop_back();
    } else if (event == nlohmann::json::parse_event_t::key && !names.empty()) {
      twice = twice || !names.back().insert(parsed.get<std::string>()).second;
    }
    return true;
  };
  // The last argument turns exceptions off: a malformed text just ends the events.
  const auto ignored = nlohmann::json::parse(text, watch, false);
  static_cast<void>(ignored);
  return twice;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(fuzz::as_text(data, size));
  const auto outcome = read_release(bytes_of(text), settings());
  const auto again = read_release(bytes_of(text), settings());
  // A failed outcome is a refused feed, an empty optional within a good one is a feed without an
  // update. The records are compared only once both reads are known to have succeeded.
  fuzz::check(outcome.ok() == again.ok() && (!outcome || same(*outcome, *again)),
              "the same feed reads differently twice");
  fuzz::check(!read_release(bytes_of("\xEF\xBB\xBF" + text), settings()).ok(),
              "a feed after a byte-order mark was accepted");
  // The NUL is built as a string of length one, since a literal would end at it.
  fuzz::check(!read_release(bytes_of(text + std::string(1, '\0') + "{}"), settings()).ok(),
              "a feed followed by a NUL byte was accepted");
  if (!outcome) {
    return 0;
  }
  // These two checks come before the test for an update, so they also bind feeds that were
  // accepted but offer nothing.
  fuzz::check(fuzz::is_json_text(text), "the feed reader accepted a text that is not JSON");
  fuzz::check(!names_a_member_twice(text), "the feed reader accepted a member named twice");
  if (!*outcome) {
    return 0;
  }
  const UpdateRecord& record = **outcome;
  const auto release = nlohmann::json::parse(text);
  fuzz::check(release.is_object(), "an update came from a feed that is not an object");
  // Presence decides, not type: a null "version" still wins over "name" and then fails the check.
  const auto version = release.contains("version") ? release["version"] : release["name"];
  fuzz::check(version.is_string() && version.get<std::string>() == record.version,
              "the update's version is not the feed's");

  // A release is never newer than itself, nor older than an earlier version.
  auto as_running = settings();
  // This changes a copy; the shared settings keep 1.0.0.
  as_running.current_version = record.version;
  const auto itself = read_release(bytes_of(text), as_running);
  fuzz::check(itself.ok() && !*itself, "a release was offered in place of itself");

  const nlohmann::json* entry = &release;
  // An empty key marks a package described at the top level, so entry stays on the whole release.
  if (record.platform_key.empty()) {
    fuzz::check(!release.contains("platforms") || release["platforms"].is_null(),
                "a top-level package was taken beside a platforms object");
  } else {
    const auto& keys = settings().platform_keys;
    fuzz::check(std::find(keys.begin(), keys.end(), record.platform_key) != keys.end(),
                "the update is for a platform key this machine does not take");
    entry = &release["platforms"][record.platform_key];
  }
  fuzz::check(entry->is_object() && (*entry)["signature"].is_string() &&
                  (*entry)["signature"].get<std::string>() == record.signature,
              "the update's signature is not the feed's");
  // Only the type is checked; unlike the signature, the record's url is not compared with the
  // feed's spelling.
  fuzz::check((*entry)["url"].is_string(), "the update's address is not a text of the feed");
  return 0;
}
