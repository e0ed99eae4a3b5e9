# Now playing and volume: the script runner layer (the desktop's answers on Linux, a fake for
# tests), `run_osascript`, the query, the volume setter and the poller.
pkg_check_modules(TV_DESKTOP_MEDIA REQUIRED IMPORTED_TARGET gio-2.0 libpulse)

tavrinel_library(platform_script_runner
  SOURCES platform/script_runner/desktop_script_runner.cpp
          platform/script_runner/tool_script_runner.cpp
          platform/script_runner/pulse_sound.cpp
          platform/script_runner/mpris_players.cpp
  DEPS PRIVATE tv_platform_process PkgConfig::TV_DESKTOP_MEDIA)

tavrinel_library(fake_script_runner
  SOURCES platform/script_runner/fake_script_runner.cpp)

tavrinel_library(script_runner
  SOURCES src/script_runner.cpp
  DEPS tv_utf8)

tavrinel_library(media
  SOURCES src/media.cpp
  DEPS tv_script_runner tv_runtime)

tavrinel_test(media_test
  SOURCES tests/media_test.cpp
  DEPS tv_media tv_fake_script_runner tv_testing_session)

# The desktop runner against a test MPRIS player on a private D-Bus session and a PulseAudio
# server with a null sink, both started by the test.
tavrinel_test(media_desktop_test
  SOURCES tests/platform/media_desktop_test.cpp
  DEPS tv_media tv_platform_script_runner tv_testing_session tv_test_process)

# The application catalogue, icons and opening.
pkg_check_modules(TV_ICU REQUIRED IMPORTED_TARGET icu-uc)

tavrinel_library(web_address
  SOURCES src/web_address.cpp
  DEPS tv_utf8 PRIVATE PkgConfig::TV_ICU)

tavrinel_test(web_address_test
  SOURCES tests/web_address_test.cpp
  DEPS tv_web_address tv_test_process nlohmann_json::nlohmann_json)

pkg_check_modules(TV_DESKTOP_APPS REQUIRED IMPORTED_TARGET gio-2.0 gio-unix-2.0 gdk-pixbuf-2.0)

# Desktop entries and the GIO opener on Linux; the fake opener for tests.
tavrinel_library(platform_applications
  SOURCES platform/applications/desktop_entries.cpp
  DEPS tv_platform_process PRIVATE PkgConfig::TV_DESKTOP_APPS)

# `tavrinel_app_icon` and `tavrinel_free`: gdk-pixbuf and the freedesktop icon theme.
tavrinel_library(platform_app_icon
  SOURCES platform/app_icon/app_icon.cpp
  DEPS PRIVATE PkgConfig::TV_DESKTOP_APPS)

tavrinel_library(apps
  SOURCES src/apps.cpp
  DEPS tv_web_address tv_messages tv_runtime tv_utf8 PkgConfig::SODIUM PRIVATE PkgConfig::TV_GLIB)

# The catalogue on fixture trees, a fake opener and counting icons, on a manual clock.
tavrinel_test(apps_test
  SOURCES tests/apps_test.cpp
  DEPS tv_apps tv_test_process)

# Desktop entries, opening through GIO and icons from a fixture icon theme, for real.
tavrinel_test(apps_desktop_test
  SOURCES tests/platform/apps_desktop_test.cpp
  DEPS tv_apps tv_platform_applications tv_platform_app_icon tv_test_process
       PkgConfig::TV_DESKTOP_APPS)

tavrinel_bench(apps_bench
  SOURCES bench/apps_bench.cpp
  DEPS tv_apps tv_media tv_platform_app_icon)

tavrinel_test(tool_script_runner_test
  SOURCES tests/platform/tool_script_runner_test.cpp
  DEPS tv_script_runner tv_platform_script_runner tv_test_process)

# "apps", "icon", "open" and "url" through the harness and the test phone, as programs.
tavrinel_test(apps_e2e_test
  SOURCES tests/e2e/apps_e2e_test.cpp
  DEPS tv_test_process)
add_dependencies(apps_e2e_test phone-link-harness test-phone)
