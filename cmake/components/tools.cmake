# Programs for tests, demos and benchmarks: the phone-link harness and the command-line test phone.

tavrinel_executable(test-phone
  SOURCES tools/test_phone/main.cpp
  DEPS tv_testing_phone_connection tv_testing_phone tv_atomic_file nlohmann_json::nlohmann_json)

tavrinel_library(harness_text
  SOURCES tools/phone_link_harness/harness_text.cpp
  DEPS tv_input_event tv_pairing nlohmann_json::nlohmann_json)

tavrinel_executable(phone-link-harness
  SOURCES tools/phone_link_harness/main.cpp
  DEPS tv_harness_text tv_server tv_session tv_testing_session tv_identity tv_input tv_input_x11
       tv_pairing tv_media tv_platform_script_runner tv_apps tv_platform_applications
       tv_platform_app_icon)
target_compile_definitions(phone-link-harness PRIVATE TAVRINEL_VERSION="${PROJECT_VERSION}")

tavrinel_test(harness_text_test
  SOURCES tests/e2e/harness_text_test.cpp
  DEPS tv_harness_text)
