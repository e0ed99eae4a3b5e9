/*
 * Records which variables the process overrides for itself and what each held before, and builds
 * the environment for started programs from that record. An override notes the earlier value
 * before it writes the new one. ProgramEnvironment later copies the live environment without the
 * overridden names, then adds the noted values back. One mutex guards the record.
 */
#include "platform/process/own_environment.h"

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <string_view>

extern char** environ;

namespace tavrinel::platform {
namespace {

struct OwnSettings {
  std::mutex mutex;
  std::vector<UserSetting> users;
};

OwnSettings& own_settings() {
  // Never destroyed: a thread may start a program while the process ends.
  static auto* const settings = new OwnSettings;
  return *settings;
}

}  // namespace

void set_for_helper_only(const std::string& name, const std::string& value) {
  OwnSettings& settings = own_settings();
  std::lock_guard lock(settings.mutex);
  const bool known = std::any_of(settings.users.begin(), settings.users.end(),
                                 [&](const UserSetting& setting) { return setting.name == name; });
  // Only the first call for a name records a value. If a variable goes from "a" to "b" to "c", the
  // record keeps "a"; noting it again would pass the helper's "b" off as the user's.
  if (!known) {
    const char* before = std::getenv(name.c_str());
    settings.users.push_back(
        {name, before != nullptr ? std::optional<std::string>(before) : std::nullopt});
  }
  ::setenv(name.c_str(), value.c_str(), 1);
}

std::vector<UserSetting> user_settings() {
  OwnSettings& settings = own_settings();
  std::lock_guard lock(settings.mutex);
  // Returns a copy, so callers can walk the list without holding the lock.
  return settings.users;
}

ProgramEnvironment::ProgramEnvironment() {
  const std::vector<UserSetting> users = user_settings();
  const auto set_for_helper = [&](std::string_view entry) {
    const std::string_view name = entry.substr(0, entry.find('='));
    return std::any_of(users.begin(), users.end(),
                       [&](const UserSetting& setting) { return setting.name == name; });
  };
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    if (!set_for_helper(*entry)) {
      entries_.emplace_back(*entry);
    }
  }
  for (const UserSetting& setting : users) {
    // A variable that was not set before gets no entry at all, which differs from an empty
    // "NAME=".
    if (setting.value) {
      entries_.push_back(setting.name + "=" + *setting.value);
    }
  }
  // Pointers are taken only once entries_ is complete, since a growing vector moves its strings
  // and can leave earlier pointers dangling.
  pointers_.reserve(entries_.size() + 1);
  for (std::string& entry : entries_) {
    pointers_.push_back(entry.data());
  }
  pointers_.push_back(nullptr);
}

}  // namespace tavrinel::platform
