# The helper itself: the shell configuration, start-up, accessibility, the computer name, and the
# program `tavrinel-helper` with the real services.
pkg_check_modules(TV_HOST_NAME REQUIRED IMPORTED_TARGET gio-2.0)

tavrinel_library(platform_host_name
  SOURCES platform/host_name/host_name.cpp
  DEPS PkgConfig::TV_HOST_NAME)

tavrinel_library(platform_accessibility
  SOURCES platform/accessibility/x11_accessibility.cpp
  DEPS PkgConfig::TV_X11_INPUT Threads::Threads PRIVATE tv_platform_process)

file(GLOB TAVRINEL_UI_FILES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/ui/*)
tavrinel_embed(TAVRINEL_FRONT_END tavrinel_embedded_front_end brotli ${PROJECT_SOURCE_DIR}/ui
               ${TAVRINEL_UI_FILES})
tavrinel_embed(TAVRINEL_TRAY_ICON tavrinel_embedded_tray_icon raw ""
               ${PROJECT_SOURCE_DIR}/icons/tray.png)
# The notification centre shows the same icon with each notification.
tavrinel_embed(TAVRINEL_NOTIFICATION_ICON tavrinel_embedded_notification_icon raw ""
               ${PROJECT_SOURCE_DIR}/icons/tray.png)
target_sources(tv_platform_notifications PRIVATE ${TAVRINEL_NOTIFICATION_ICON})

tavrinel_library(startup
  SOURCES
    src/accessibility.cpp
    src/computer_name.cpp
    src/fallback_tray.cpp
    src/panel.cpp
    src/popover_bridge.cpp
    src/shell_app.cpp
    src/shell_config.cpp
    src/startup.cpp
    ${TAVRINEL_FRONT_END}
    ${TAVRINEL_TRAY_ICON}
  DEPS tv_platform_shell_core tv_platform_host_name tv_platform_accessibility tv_platform_paths
       tv_platform_key_store tv_session tv_identity tv_crash_log tv_input tv_pairing tv_utf8
       tv_runtime tv_discovery tv_site tv_updates tv_instance nlohmann_json::nlohmann_json)

tavrinel_executable(tavrinel-helper
  SOURCES src/main.cpp
  DEPS tv_startup tv_platform_gtk_shell tv_server tv_input_x11 tv_lan tv_site tv_popover
       tv_media tv_platform_script_runner tv_apps tv_platform_applications tv_platform_app_icon
       tv_updates_install tv_ble)

tavrinel_test(startup_test
  SOURCES tests/startup_test.cpp tests/startup_parts_test.cpp
  DEPS tv_startup)

# The real program under a private X server and session bus, inside network namespaces.
tavrinel_library(desktop_session
  SOURCES tests/e2e/desktop_session.cpp
  DEPS tv_test_process tv_testing_dirs)

tavrinel_test(helper_e2e_test
  SOURCES tests/e2e/helper_e2e_test.cpp tests/e2e/keyring_e2e_test.cpp
  DEPS tv_desktop_session tv_test_process nlohmann_json::nlohmann_json)
add_dependencies(helper_e2e_test tavrinel-helper phone-link-harness test-phone)

# Loaded into the real helper by the test below: it reports each change of the process's
# environment made off the main thread or once the GTK application runs.
add_library(environment-watch MODULE tests/e2e/environment_watch.cpp)
target_include_directories(environment-watch PRIVATE ${PROJECT_SOURCE_DIR})
target_link_libraries(environment-watch PRIVATE ${CMAKE_DL_LIBS})
# Without the sanitizers' run time, which must come first in a process and would otherwise be
# loaded after it.
target_compile_options(environment-watch PRIVATE -fno-sanitize=all)
target_link_options(environment-watch PRIVATE -fno-sanitize=all)

tavrinel_test(environment_e2e_test
  SOURCES tests/e2e/environment_e2e_test.cpp
  DEPS tv_desktop_session tv_test_process nlohmann_json::nlohmann_json)
add_dependencies(environment_e2e_test tavrinel-helper environment-watch)

tavrinel_test(web_view_test
  SOURCES tests/platform/web_view_test.cpp
  DEPS tv_desktop_session tv_test_process nlohmann_json::nlohmann_json)
add_dependencies(web_view_test web-view-probe)

tavrinel_test(notifier_test
  SOURCES tests/platform/notifier_test.cpp
  DEPS tv_desktop_session tv_platform_gtk_shell tv_startup nlohmann_json::nlohmann_json)

# Start-up time and the whole process tree's memory, web processes included.
if(TAVRINEL_BENCHMARKS)
  tavrinel_executable(startup_bench
    SOURCES bench/startup_bench.cpp
    DEPS tv_desktop_session tv_test_process nlohmann_json::nlohmann_json)
  target_compile_definitions(startup_bench PRIVATE
    TAVRINEL_SOURCE_DIR="${PROJECT_SOURCE_DIR}" TAVRINEL_BINARY_DIR="${PROJECT_BINARY_DIR}")
  add_dependencies(startup_bench tavrinel-helper)
endif()

tavrinel_test(accessibility_platform_test
  SOURCES tests/platform/accessibility_platform_test.cpp
  DEPS tv_desktop_session tv_startup)

tavrinel_test(embedded_files_test
  SOURCES tests/platform/embedded_files_test.cpp tests/platform/software_drawing_test.cpp
  DEPS tv_startup tv_platform_gtk_shell)
