/*
 * Finds application bundles on disk, turns them into a sorted list with stable ids, and opens
 * applications, web addresses and icons on request. A caller names an application by id; the
 * lookup tries the cached list first and rescans through the source only when the id is absent and
 * the list has aged out. The list and the icons have separate locks, and the icon lock is not held
 * during a lookup or a drawing. Time limits bound the wait for the list's lock, not the scan
 * itself.
 */
#include "src/apps.h"

#include <glib.h>
#include <sodium.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <set>

#include "src/app_names.h"
#include "src/base64.h"
#include "src/utf8_text.h"
#include "src/web_address.h"

namespace tavrinel {
namespace {

namespace fs = std::filesystem;

bool valid_utf8(std::string_view text) {
  while (!text.empty()) {
    const DecodedScalar scalar = decode_utf8_scalar(text);
    if (!scalar.valid) {
      return false;
    }
    text.remove_prefix(scalar.length);
  }
  return true;
}

// The first `count` scalar values of valid UTF-8 text.
std::string first_scalars(std::string_view text, std::size_t count) {
  std::size_t end = 0;
  for (std::size_t taken = 0; taken < count && end < text.size(); ++taken) {
    end += decode_utf8_scalar(text.substr(end)).length;
  }
  return std::string(text.substr(0, end));
}

// Full Unicode lower-casing, for sorting.
std::string lower_case(const std::string& text) {
  gchar* lowered = g_utf8_strdown(text.c_str(), static_cast<gssize>(text.size()));
  std::string result(lowered);
  g_free(lowered);
  return result;
}

// Sorting comes before duplicates are removed and the limit is applied, so the entries kept are
// the first by lower-cased name, and the limit counts distinct ids only.
std::vector<AppEntry> build_catalogue(std::vector<platform::FoundApplication> found) {
  struct Keyed {
    std::string key;
    AppEntry entry;
  };
  std::vector<Keyed> keyed;
  keyed.reserve(found.size());
  for (auto& application : found) {
    // Names come from file names and desktop entries; both are made valid before they are cut.
    const std::string name = utf8_lossy(application.name);
    // Braced initialisers run left to right, so the id is computed from the path before the path
    // is moved away. The same order lets the sort key below read the name before the entry is
    // moved.
    AppEntry entry{app_id(application.path), first_scalars(name, kMaxAppNameLength),
                   std::move(application.path)};
    keyed.push_back(Keyed{lower_case(entry.name), std::move(entry)});
  }
  // Keys are compared byte by byte; applications with equal keys stay in the order the source gave
  // them.
  std::stable_sort(keyed.begin(), keyed.end(),
                   [](const Keyed& a, const Keyed& b) { return a.key < b.key; });
  // The same application reached twice is listed once, wherever its duplicates sort.
  std::vector<AppEntry> entries;
  std::set<std::string, std::less<>> ids;
  for (auto& item : keyed) {
    if (entries.size() == kMaxApps) {
      break;
    }
    if (ids.insert(item.entry.id).second) {
      entries.push_back(std::move(item.entry));
    }
  }
  return entries;
}

const std::optional<AppEntry> find_in(const std::vector<AppEntry>& entries, std::string_view id) {
  const auto found = std::find_if(entries.begin(), entries.end(),
                                  [&](const AppEntry& entry) { return entry.id == id; });
  return found == entries.end() ? std::nullopt : std::optional<AppEntry>(*found);
}

}  // namespace

std::string app_id(std::string_view path) {
  std::array<unsigned char, crypto_hash_sha256_BYTES> digest{};
  crypto_hash_sha256(digest.data(), reinterpret_cast<const unsigned char*>(path.data()),
                     path.size());
  // Nine bytes are 72 bits, which is exactly 12 base64 characters of 6 bits, so nothing is left
  // over to pad.
  return base64url_encode_unpadded(std::span<const std::uint8_t>(digest.data(), 9));
}

void scan_app_folder(const fs::path& folder, bool descend,
                     std::vector<platform::FoundApplication>& found) {
  std::error_code error;
  fs::directory_iterator it(folder, error);
  for (; !error && it != fs::directory_iterator(); it.increment(error)) {
    const fs::path path = it->path();
    const std::string name = path.filename().string();
    const std::size_t dot = name.rfind('.');
    // The last dot decides: "a.b.app" gives the stem "a.b", while ".app" has its dot at 0 and is
    // treated as an ordinary entry.
    if (dot != std::string::npos && dot > 0 &&
        name.compare(dot + 1, std::string::npos, "app") == 0) {
      const std::string stem = name.substr(0, dot);
      if (valid_utf8(stem) && stem != kDisplayName) {
        found.push_back(platform::FoundApplication{stem, utf8_lossy(path.string())});
      }
      // This also skips bundles that were just rejected, so their contents are not searched
      // either.
      continue;
    }
    std::error_code status;
    if (descend && fs::is_directory(path, status)) {
      // Passing false limits the search to one level: a bundle in /Applications/Tools is found,
      // one in /Applications/Tools/Old is not. It also keeps folder links that form a loop from
      // recursing without end.
      scan_app_folder(path, false, found);
    }
  }
}

std::vector<fs::path> app_bundle_roots() {
  const char* home = std::getenv("HOME");
  return {"/Applications", "/System/Applications",
          fs::path(home != nullptr ? home : "") / "Applications"};
}

BundleApplicationSource::BundleApplicationSource(std::vector<fs::path> roots)
    : roots_(std::move(roots)) {}

std::vector<platform::FoundApplication> BundleApplicationSource::applications() {
  std::vector<platform::FoundApplication> found;
  for (const fs::path& root : roots_) {
    scan_app_folder(root, true, found);
  }
  found.push_back(platform::FoundApplication{"Finder", "/System/Library/CoreServices/Finder.app"});
  return found;
}

Catalogue::Catalogue(std::shared_ptr<platform::ApplicationSource> source,
                     std::shared_ptr<platform::Opener> opener, IconDrawing icons,
                     const rt::Clock& clock, std::chrono::milliseconds job_limit)
    : source_(std::move(source)),
      opener_(std::move(opener)),
      icons_(icons),
      clock_(clock),
      job_limit_(job_limit) {}

// Uses the real steady clock rather than clock_, because the timed lock waits in real time; clock_
// only measures the age of the list.
Catalogue::Deadline Catalogue::job_deadline() const {
  return std::chrono::steady_clock::now() + job_limit_;
}

std::optional<std::vector<AppEntry>> Catalogue::list_apps() {
  return list_apps_until(job_deadline());
}

std::optional<std::vector<AppEntry>> Catalogue::list_apps_until(Deadline deadline) {
  std::unique_lock lock(catalogue_mutex_, deadline);
  if (!lock.owns_lock()) {
    return std::nullopt;
  }
  // The age is cut to whole seconds before the comparison, so a list 29.9 s old is still reused
  // and one 30 s old is scanned again.
  if (cached_ && std::chrono::duration_cast<std::chrono::seconds>(clock_.now() - scanned_at_) <=
                     kCatalogueFreshFor) {
    return cached_;
  }
  auto entries = build_catalogue(source_->applications());
  cached_ = entries;
  // Taken after the scan, so a slow scan does not use up the new list's lifetime.
  scanned_at_ = clock_.now();
  return entries;
}

std::optional<AppEntry> Catalogue::find_app(std::string_view id) {
  return find_app_until(id, job_deadline()).entry;
}

Catalogue::Lookup Catalogue::find_app_until(std::string_view id, Deadline deadline) {
  {
    // The block ends the lock before list_apps_until takes the same mutex, which is not recursive.
    // Both waits share one deadline, so together they do not exceed the job's limit.
    std::unique_lock lock(catalogue_mutex_, deadline);
    if (!lock.owns_lock()) {
      return Lookup{};
    }
    if (cached_) {
      if (auto entry = find_in(*cached_, id)) {
        return Lookup{true, std::move(entry)};
      }
    }
  }
  // While the cached list is fresh this returns that same list, so a newly installed application
  // stays unknown until the list ages out.
  const auto entries = list_apps_until(deadline);
  if (!entries) {
    return Lookup{};
  }
  return Lookup{true, find_in(*entries, id)};
}

// A lock that was not had in time gives an empty list, which the caller cannot tell from having no
// applications.
std::vector<AppEntry> Catalogue::list_apps_task() {
  return list_apps().value_or(std::vector<AppEntry>{});
}

std::optional<OpenReason> Catalogue::open_app(std::string_view id) {
  const Lookup lookup = find_app_until(id, job_deadline());
  // A lookup that ran out of time says nothing about the id, so it is reported as Failed and not
  // as Unknown.
  if (!lookup.done) {
    return OpenReason::Failed;
  }
  if (!lookup.entry) {
    return OpenReason::Unknown;
  }
  if (!opener_->open_application(lookup.entry->path)) {
    return OpenReason::Failed;
  }
  return std::nullopt;
}

std::optional<OpenReason> Catalogue::open_url(std::string_view u) {
  if (u.size() > kMaxWebAddressLength) {
    return OpenReason::BadUrl;
  }
  const auto address = parse_https_address(u);
  if (!address) {
    return OpenReason::BadUrl;
  }
  // The opener receives the address as the parser returned it, not the caller's text.
  if (!opener_->open_address(*address)) {
    return OpenReason::Failed;
  }
  return std::nullopt;
}

std::optional<std::string> Catalogue::fetch_app_icon(std::string_view id) {
  {
    std::lock_guard lock(icon_mutex_);
    if (const auto cached = icon_cache_.find(id); cached != icon_cache_.end()) {
      return cached->second;
    }
  }
  const Lookup lookup = find_app_until(id, job_deadline());
  // Returns without touching the icon cache, so neither an unknown id nor a timed-out lookup is
  // remembered as having no icon.
  if (!lookup.entry) {
    return std::nullopt;
  }
  std::optional<std::string> icon;
  const std::string& path = lookup.entry->path;
  // The drawing function takes a C string, which would end at an embedded zero byte and name a
  // different path.
  if (path.find('\0') == std::string::npos) {
    if (char* drawn = icons_.draw(path.c_str(), kAppIconSize)) {
      std::string text(drawn);
      if (valid_utf8(text)) {
        icon = std::move(text);
      }
      // The text was copied above, so the drawn buffer is released here whether or not the copy
      // was accepted.
      icons_.release(drawn);
    }
  }
  std::lock_guard lock(icon_mutex_);
  // An empty result is stored too, so an icon that could not be drawn is not tried again. Two jobs
  // may draw the same icon at once, since the lock was free meanwhile; the later one overwrites
  // the earlier.
  icon_cache_.insert_or_assign(std::string(id), icon);
  return icon;
}

}  // namespace tavrinel
