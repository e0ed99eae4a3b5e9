/*
 * Builds the services an update runs through in this process: an HTTP client, an unpacker, an
 * installer and a restarter. The first two are made in every case, while the other two depend on
 * whether the program's path and arguments could be read. If they could not, one refusing object
 * fills both roles, so a caller gets an error result instead of a null pointer. Otherwise the
 * installer's layout is derived from the restarter's executable path, and only then does the
 * restarter move into the wrapper that runs a hook before the exec.
 */
#include "src/updates_install.h"

#include <filesystem>
#include <string>

#include "platform/archive/libarchive_unpacker.h"
#include "platform/bundle_installer/folder_installer.h"
#include "platform/http/curl_http_client.h"
#include "platform/restarter/exec_restarter.h"

namespace tavrinel {
namespace {

// Installation and restart when the program's path and arguments cannot be read: an update is
// refused before anything is written, since the helper could not start it afterwards.
class NoInstallFolder final : public platform::BundleInstaller, public platform::Restarter {
 public:
  explicit NoInstallFolder(std::string reason) : reason_(std::move(reason)) {}
  Result<void> check_install_folder() override { return make_error(reason_); }
  Result<std::filesystem::path> make_staging() override { return make_error(reason_); }
  Result<void> check_new_bundle(const std::filesystem::path&, std::string_view) override {
    return make_error(reason_);
  }
  // The empty second member says that no old bundle was left anywhere, as nothing has been moved.
  std::optional<platform::ReplaceFailure> replace(const std::filesystem::path&) override {
    return platform::ReplaceFailure{reason_, std::nullopt};
  }
  std::optional<platform::ReplaceFailure> roll_back() override {
    return platform::ReplaceFailure{reason_, std::nullopt};
  }
  void discard(const std::filesystem::path&) override {}
  void remove_leftovers() override {}
  Result<void> write_note(const std::filesystem::path&, std::string_view) override {
    return make_error(reason_);
  }
  // Succeeds with no note instead of failing: `StartAfterUpdate::begin` returns silently on an
  // absent note, but would print a line on an error.
  Result<std::optional<std::string>> read_note() override { return std::optional<std::string>(); }
  Result<void> rewrite_note(std::string_view) override { return make_error(reason_); }
  void drop_note() override {}
  Result<void> restart() override { return make_error(reason_); }

 private:
  std::string reason_;
};

class PreparedRestarter final : public platform::Restarter {
 public:
  PreparedRestarter(platform::ExecRestarter exec, std::function<void()> before_restart)
      : exec_(std::move(exec)), before_restart_(std::move(before_restart)) {}
  Result<void> restart() override {
    // An empty `std::function` throws when called, so a missing hook is skipped. If the exec then
    // fails, the hook has already run and the error goes to the caller.
    if (before_restart_) {
      before_restart_();
    }
    return exec_.restart();
  }

 private:
  platform::ExecRestarter exec_;
  std::function<void()> before_restart_;
};

}  // namespace

UpdaterServices updater_services_for_this_process(const UpdaterSettings& settings,
                                                  std::function<void()> before_restart) {
  UpdaterServices services{
      .http = std::make_shared<platform::CurlHttpClient>(),
      .archive = std::make_shared<platform::LibarchiveUnpacker>(settings.limits.unpacked),
      .installer = nullptr,
      .restarter = nullptr,
  };
  auto restarter = platform::ExecRestarter::for_this_process();
  if (!restarter) {
    auto none = std::make_shared<NoInstallFolder>("updates cannot be installed: " +
                                                  restarter.error().message);
    services.installer = none;
    services.restarter = none;
    return services;
  }
  // `program` may refer into `restarter`, so the folder and the file name are taken before the
  // move below. For /opt/app/helper they are /opt/app and helper.
  const auto& program = restarter->executable();
  auto installer = std::make_shared<platform::FolderInstaller>(platform::InstallLayout{
      .folder = program.parent_path(),
      .program = program.filename(),
      .marker_name = std::string(kInstallMarkerName),
      .marker_text = install_marker_text(settings.machine_platform_key()),
  });
  services.installer = std::move(installer);
  services.restarter =
      std::make_shared<PreparedRestarter>(std::move(*restarter), std::move(before_restart));
  return services;
}

}  // namespace tavrinel
