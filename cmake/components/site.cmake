# The pairing site's settings, embedded from site.json at configure time, and the pairing link.
file(READ ${PROJECT_SOURCE_DIR}/site.json TAVRINEL_SITE_JSON_HEX HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," TAVRINEL_SITE_JSON_BYTES
       "${TAVRINEL_SITE_JSON_HEX}")
configure_file(${PROJECT_SOURCE_DIR}/cmake/templates/site_json.h.in
               ${PROJECT_BINARY_DIR}/generated/src/site_json.h @ONLY)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/site.json)

tavrinel_library(site
  SOURCES src/site.cpp
  DEPS tv_lan tv_pairing tv_messages tv_runtime nlohmann_json::nlohmann_json)
target_include_directories(tv_site PRIVATE ${PROJECT_BINARY_DIR}/generated)

tavrinel_test(site_test
  SOURCES tests/site_test.cpp
  DEPS tv_site)
