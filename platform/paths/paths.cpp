/*
 * Composes the data and log folder paths from variables read through a lookup the caller can
 * replace. Both functions share one choice of base folder and differ in how they fail: the data
 * folder gives an error with a text, the log folder an empty result. Nothing here creates a folder
 * or checks that it exists.
 */
#include "platform/paths/paths.h"

#include <cstdlib>

namespace tavrinel::platform {
namespace {

constexpr std::string_view kNoHomeFolder =
    "cannot name the application data folder: neither XDG_DATA_HOME nor HOME is set";

// The XDG rule: a variable that is unset, empty or not an absolute path is ignored, and the
// default under the home folder applies.
std::optional<std::filesystem::path> xdg_base(const EnvLookup& env, const char* variable,
                                              const std::filesystem::path& home_default) {
  // The empty test has to precede front(), which is undefined on an empty string.
  if (auto value = env(variable); value && !value->empty() && value->front() == '/') {
    return std::filesystem::path(*value);
  }
  // HOME is asked for only now, so a usable XDG variable is enough without it.
  if (auto home = env("HOME"); home && !home->empty()) {
    return std::filesystem::path(*home) / home_default;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> process_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) {
    return std::nullopt;
  }
  // Copied at once, because a later change of the environment may invalidate what getenv returned.
  return std::string(value);
}

Result<std::filesystem::path> app_data_dir(std::string_view bundle_identifier,
                                           const EnvLookup& env) {
  auto base = xdg_base(env, "XDG_DATA_HOME", ".local/share");
  if (!base) {
    return make_error(std::string(kNoHomeFolder));
  }
  return *base / bundle_identifier;
}

std::optional<std::filesystem::path> app_log_dir(std::string_view display_name,
                                                 const EnvLookup& env) {
  auto base = xdg_base(env, "XDG_STATE_HOME", ".local/state");
  if (!base) {
    return std::nullopt;
  }
  return *base / display_name;
}

}  // namespace tavrinel::platform
