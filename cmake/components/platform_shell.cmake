# The application shell: GTK 4 windows with a WebKitGTK web view, the status item, the shell's
# notification and legacy login-item plug-ins, and a fake shell for tests. The interfaces and the
# fake need nothing of the desktop; the GTK shell is the only library that links GTK and loads
# WebKit.
pkg_check_modules(TV_SHELL REQUIRED IMPORTED_TARGET
  gtkmm-4.0 gtk4-x11 libbrotlidec x11)
# WebKitGTK's headers only: the web view loads the library when a page is first shown.
pkg_check_modules(TV_WEBKIT REQUIRED webkitgtk-6.0)
pkg_check_modules(TV_TRAY REQUIRED IMPORTED_TARGET gio-2.0 gdk-pixbuf-2.0 dbusmenu-glib-0.4)
pkg_check_modules(TV_BROTLI_ENC REQUIRED IMPORTED_TARGET libbrotlienc)

tavrinel_library(platform_shell_core
  SOURCES platform/shell/managed_state.cpp platform/shell/fake_shell.cpp
          platform/shell/legacy_login_item.cpp
  DEPS tv_platform_input tv_platform_paths tv_runtime)

tavrinel_library(platform_tray
  SOURCES platform/tray/sni_status_item.cpp
  DEPS PkgConfig::TV_TRAY)

tavrinel_library(platform_gtk_shell
  SOURCES
    platform/shell/embedded_files.cpp
    platform/shell/gtk_shell.cpp
    platform/shell/bus_notifier.cpp
    platform/shell/web_view.cpp
    platform/shell/x11_window.cpp
  DEPS tv_platform_shell_core tv_platform_tray tv_platform_paths tv_platform_login_item
       tv_platform_process PkgConfig::TV_SHELL PkgConfig::SODIUM nlohmann_json::nlohmann_json ${CMAKE_DL_LIBS})
target_include_directories(tv_platform_gtk_shell SYSTEM PRIVATE ${TV_WEBKIT_INCLUDE_DIRS})

# The build-time step that embeds files (the front end brotli-compressed, icons as they are).
add_executable(embed-files tools/embed_files/main.cpp)
target_link_libraries(embed-files PRIVATE PkgConfig::TV_BROTLI_ENC)

# tavrinel_embed(OUT_VAR SYMBOL brotli|raw BASE_DIR FILES...): a generated source defining SYMBOL().
function(tavrinel_embed out symbol mode base)
  set(generated ${PROJECT_BINARY_DIR}/embedded/${symbol}.cpp)
  if(mode STREQUAL "raw")
    set(arguments ${ARGN})
  else()
    set(arguments ${base} ${ARGN})
  endif()
  add_custom_command(OUTPUT ${generated}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/embedded
    COMMAND embed-files ${generated} ${symbol} ${mode} ${arguments}
    DEPENDS embed-files ${ARGN}
    COMMENT "Embedding ${symbol}")
  set(${out} ${generated} PARENT_SCOPE)
endfunction()

# The web view under a private X server, with the test's own pages.
file(GLOB TAVRINEL_PROBE_PAGES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/tests/platform/web_pages/*)
tavrinel_embed(TAVRINEL_PROBE_EMBEDDED tavrinel_probe_pages brotli
               ${PROJECT_SOURCE_DIR}/tests/platform/web_pages ${TAVRINEL_PROBE_PAGES})
tavrinel_executable(web-view-probe
  SOURCES tests/platform/web_view_probe.cpp ${TAVRINEL_PROBE_EMBEDDED}
  DEPS tv_platform_gtk_shell tv_platform_restarter nlohmann_json::nlohmann_json)
