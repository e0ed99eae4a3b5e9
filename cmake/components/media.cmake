# Now playing and volume: the script runner layer (the desktop's answers on Linux, a fake for
# tests), `run_osascript`, the query, the volume setter and the poller.
pkg_check_modules(TV_DESKTOP_MEDIA REQUIRED IMPORTED_TARGET gio-2.0 libpulse)

tavrinel_library(platform_script_runner
  SOURCES platform/script_runner/desktop_script_runner.cpp
          platform/script_runner/pulse_sound.cpp
          platform/script_runner/mpris_players.cpp
  DEPS PRIVATE PkgConfig::TV_DESKTOP_MEDIA)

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
  DEPS tv_media tv_fake_script_runner tv_session_harness)

# The desktop runner against a test MPRIS player on a private D-Bus session and a PulseAudio
# server with a null sink, both started by the test.
tavrinel_test(media_desktop_test
  SOURCES tests/platform/media_desktop_test.cpp
  DEPS tv_media tv_platform_script_runner tv_session_harness tv_test_process)

# The application catalogue, icons and opening.
pkg_check_modules(TV_IDN2 REQUIRED IMPORTED_TARGET libidn2)

tavrinel_library(web_address
  SOURCES src/web_address.cpp
  DEPS tv_utf8 PRIVATE PkgConfig::TV_IDN2)

tavrinel_test(web_address_test
  SOURCES tests/web_address_test.cpp
  DEPS tv_web_address tv_test_process nlohmann_json::nlohmann_json)
