# The status record and the web page's command router.
tavrinel_library(commands
  SOURCES src/status.cpp src/commands.cpp
  DEPS tv_startup tv_updates tv_discovery tv_qr tv_lan tv_pairing tv_platform_shell_core
       tv_runtime nlohmann_json::nlohmann_json)
target_link_libraries(tavrinel-helper PRIVATE tv_commands)
# Start-up's test reads the status that the identity's wait shows.
target_link_libraries(startup_test PRIVATE tv_commands)

# Every command through the fake shell, and the golden status reply.
tavrinel_test(commands_test
  SOURCES tests/commands_test.cpp tests/commands_test_discovery.cpp
  DEPS tv_commands tv_platform_dns_sd)

# The page's test server: the embedded page and the real router on loopback, for the browser test.
tavrinel_executable(ui-test-server
  SOURCES tools/ui_test_server/main.cpp
  DEPS tv_commands tv_platform_gtk_shell tv_platform_http nlohmann_json::nlohmann_json)

# The page in headless Chromium (playwright-core from tests/ui/package-lock.json) against the
# test server; skipped without Chromium or node unless CI is set.
add_test(NAME page_chromium_test
  COMMAND ${PROJECT_SOURCE_DIR}/tests/ui/run_page_test.sh $<TARGET_FILE:ui-test-server>)
set_tests_properties(page_chromium_test PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 300)

# The page in the real WebKitGTK window of the program in fallback mode, with screenshots.
tavrinel_test(page_webkit_test
  SOURCES tests/e2e/page_webkit_test.cpp
  DEPS tv_desktop_session tv_test_process tv_messages nlohmann_json::nlohmann_json)
add_dependencies(page_webkit_test tavrinel-helper test-phone)

# The real program while another program holds its port, and once that port is free.
tavrinel_test(port_taken_e2e_test
  SOURCES tests/e2e/port_taken_e2e_test.cpp
  DEPS tv_desktop_session tv_test_process tv_messages nlohmann_json::nlohmann_json)
add_dependencies(port_taken_e2e_test tavrinel-helper test-phone)

tavrinel_bench(status_bench
  SOURCES bench/status_bench.cpp
  DEPS tv_commands)
