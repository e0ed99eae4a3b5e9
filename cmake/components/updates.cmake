# Update checks and installation, with the layers they work through: the HTTPS client (libcurl),
# archive unpacking (libarchive), the bundle installer and the restarter, each with a fake.
pkg_check_modules(TV_CURL REQUIRED IMPORTED_TARGET libcurl)
pkg_check_modules(TV_LIBARCHIVE REQUIRED IMPORTED_TARGET libarchive)

tavrinel_library(platform_http
  SOURCES platform/http/curl_http_client.cpp
  DEPS PRIVATE PkgConfig::TV_CURL)

tavrinel_library(platform_archive
  SOURCES platform/archive/libarchive_unpacker.cpp
  DEPS tv_utf8 PRIVATE PkgConfig::TV_LIBARCHIVE)

tavrinel_library(platform_bundle_installer
  SOURCES platform/bundle_installer/folder_installer.cpp
  DEPS tv_platform_process tv_utf8 tv_atomic_file)

tavrinel_library(platform_restarter
  SOURCES platform/restarter/exec_restarter.cpp
  DEPS tv_platform_process)

tavrinel_library(minisign
  SOURCES src/minisign.cpp
  DEPS tv_messages PkgConfig::SODIUM)

tavrinel_library(updates
  SOURCES src/updates.cpp src/updates_start.cpp
  DEPS tv_minisign tv_platform_http tv_runtime tv_utf8 nlohmann_json::nlohmann_json)

tavrinel_library(updates_install
  SOURCES src/updates_install.cpp
  DEPS tv_updates tv_platform_http tv_platform_archive tv_platform_bundle_installer
       tv_platform_restarter)

# Test tooling: a throwaway CA, an HTTPS server (python3) and minisign keys made at test time.
tavrinel_library(update_fixture
  SOURCES tests/updates/update_fixture.cpp
  DEPS tv_updates tv_platform_archive tv_test_process tv_testing_dirs)

tavrinel_test(updates_feed_test
  SOURCES tests/updates/updates_feed_test.cpp
  DEPS tv_update_fixture)

tavrinel_test(updates_install_test
  SOURCES tests/updates/updates_install_test.cpp
  DEPS tv_update_fixture)

# The helper's installation in a program of its own, run from install folders made by the test.
tavrinel_executable(update-probe
  SOURCES tests/updates/update_probe.cpp
  DEPS tv_updates_install nlohmann_json::nlohmann_json)

# The new version such an installation swaps in: it says its version, or prints its arguments.
tavrinel_executable(new-version-probe
  SOURCES tests/updates/new_version_probe.cpp
  DEPS tv_updates_install tv_platform_gtk_shell)

# Each test runs whole installations of the real helper, a dozen starts and more; a sanitizer
# build on a loaded machine has taken over five minutes for one.
tavrinel_test(updates_install_folder_test
  SOURCES tests/updates/updates_install_folder_test.cpp
  DEPS tv_update_fixture
  TIMEOUT 900)
add_dependencies(updates_install_folder_test update-probe new-version-probe)

# Without network: the check timing on a manual clock, the installation on fakes of every layer.
tavrinel_test(updates_offline_test
  SOURCES tests/updates/updates_timing_test.cpp tests/updates/updates_install_fakes_test.cpp
          tests/updates/updates_start_test.cpp
  DEPS tv_updates tv_platform_archive tv_test_process)

tavrinel_executable(restart-probe
  SOURCES tests/platform/restart_probe.cpp
  DEPS tv_platform_restarter)

tavrinel_test(update_layers_test
  SOURCES tests/platform/update_layers_test.cpp
  DEPS tv_platform_archive tv_platform_bundle_installer tv_platform_restarter tv_test_process
       PkgConfig::TV_LIBARCHIVE)
add_dependencies(update_layers_test restart-probe new-version-probe)

tavrinel_bench(update_bench
  SOURCES bench/update_bench.cpp
  DEPS tv_minisign tv_platform_archive PkgConfig::TV_LIBARCHIVE)
