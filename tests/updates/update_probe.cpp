// The helper's update installation in a program of its own, for tests that install over the real
// layers: run from a copy in an install folder, it checks the feed of the site and installs what
// the feed offers through the layers the helper builds for itself (its own folder, the restart
// by exec of its own path with its own arguments), trusting the test's CA.
//
//   update-probe CA_FILE SITE_ADDRESS PUBLIC_KEY_SETTING
//   update-probe --version
//
// Prints one JSON line per step: {"check": true|false|"error text"}, then "restarting" right
// before the exec, or {"install": "error text"} when the installation failed. Like the helper, it
// first reads the note an update's restart left: when it was put back because the new version
// could not start, it prints the update row instead, {"update": {"version": ..., "error": ...}},
// and ends.

#include <iostream>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/http/curl_http_client.h"
#include "src/runtime/runtime.h"
#include "src/updates.h"
#include "src/updates_install.h"
#include "src/updates_start.h"

namespace {

using namespace tavrinel;

template <class T>
rt::Task<std::optional<T>> as_optional(rt::Task<T> task) {
  co_return co_await std::move(task);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::string_view(argv[1]) == "--version") {
    std::cout << kProgramName << " 1.0.0" << std::endl;
    return 0;
  }
  if (argc != 4) {
    std::cerr << "usage: update-probe CA_FILE SITE_ADDRESS PUBLIC_KEY_SETTING\n";
    return 2;
  }
  auto settings = updater_settings_for_this_system(argv[3], "1.0.0");
  auto services = updater_services_for_this_process(
      settings, [] { std::cout << nlohmann::json("restarting").dump() << std::endl; });
  services.http = std::make_shared<platform::CurlHttpClient>(std::filesystem::path(argv[1]));
  const auto after_update = std::make_shared<StartAfterUpdate>(services, settings.current_version);
  after_update->begin();
  auto updates = std::make_shared<Updates>();
  after_update->show_in(*updates);
  if (const auto found = updates->found()) {
    std::cout << nlohmann::json{{"update",
                                 {{"version", found->version},
                                  {"error", updates->install_error().value_or("")}}}}
                     .dump()
              << std::endl;
    return 0;
  }

  rt::Runtime runtime;
  auto context = std::make_shared<UpdateContext>();
  context->updates = std::move(updates);
  context->settings = std::move(settings);
  context->services = std::move(services);
  context->site_url = [site = std::string(argv[2])] { return site; };
  context->runtime = &runtime;

  const auto found = *runtime.block_on(as_optional(run_update_check(context)));
  std::cout << nlohmann::json{{"check", found ? nlohmann::json(*found)
                                              : nlohmann::json(found.error().message)}}
                   .dump()
            << std::endl;
  const auto installed = *runtime.block_on(as_optional(install_stored_update(context)));
  if (!installed) {
    std::cout << nlohmann::json{{"install", installed.error().message}}.dump() << std::endl;
  }
  return 0;
}
