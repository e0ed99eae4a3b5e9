# The popover module: its C interface, the snapshot model, the QR picture, the events and the
# visual style, the view tree, and its face on GTK 4: the panel and its status item (the
# platform's StatusNotifierItem).
pkg_check_modules(TV_GTKMM REQUIRED IMPORTED_TARGET gtkmm-4.0)
pkg_check_modules(TV_POPOVER_X11 REQUIRED IMPORTED_TARGET x11)

tavrinel_library(popover
  SOURCES popover/c_interface.cpp popover/events.cpp popover/model.cpp popover/popover.cpp
          popover/qr_image.cpp popover/snapshot.cpp popover/status_icon.cpp popover/style.cpp
          popover/time_text.cpp popover/view_tree.cpp popover/placement.cpp
          popover/status_item.cpp popover/gtk_face.cpp popover/x11_panel.cpp
  DEPS tv_platform_os_version tv_platform_login_item tv_platform_notifications
       tv_platform_bundle_info tv_utf8 nlohmann_json::nlohmann_json
       PRIVATE tv_platform_tray PkgConfig::TV_QRCODEGEN PkgConfig::TV_GDK_PIXBUF
               PkgConfig::TV_GLIB PkgConfig::TV_GTKMM PkgConfig::TV_POPOVER_X11)

tavrinel_test(popover_test
  SOURCES tests/popover/snapshot_decode_test.cpp tests/popover/snapshot_fixture_test.cpp
          tests/popover/model_test.cpp tests/popover/time_text_test.cpp
          tests/popover/events_test.cpp tests/popover/style_test.cpp
          tests/popover/status_icon_test.cpp tests/popover/module_test.cpp
          tests/popover/view_tree_test.cpp tests/popover/placement_test.cpp
  DEPS tv_popover PkgConfig::TV_GDK_PIXBUF PkgConfig::TV_GLIB)

# The C interface from a program written in C; a small C++ fixture puts fakes behind it.
add_executable(popover_c_test tests/popover/c_interface_test.c tests/popover/c_fixture.cpp)
target_include_directories(popover_c_test PRIVATE ${PROJECT_SOURCE_DIR})
target_link_libraries(popover_c_test PRIVATE tv_popover)
set_target_properties(popover_c_test PROPERTIES C_STANDARD 11 C_STANDARD_REQUIRED ON
                                                LINKER_LANGUAGE CXX)
add_test(NAME popover_c_test COMMAND popover_c_test)

tavrinel_bench(popover_bench
  SOURCES bench/popover_bench.cpp
  DEPS tv_popover)

# The C interface over the real Linux services, in a temporary home with no session bus.
tavrinel_test(popover_linux_test
  SOURCES tests/popover/linux_services_test.cpp tests/popover/desktop_leaks.cpp
  DEPS tv_popover)

# The popover under GTK with a fixture snapshot, for looking at it.
tavrinel_executable(popover-demo
  SOURCES tools/popover_demo/main.cpp
  DEPS tv_popover PkgConfig::TV_GTKMM)

# The panel on a private X server and the status item with a test tray host on a private bus.
tavrinel_test(popover_desktop_test
  SOURCES tests/popover/gtk_face_test.cpp tests/popover/status_item_test.cpp
          tests/popover/desktop_leaks.cpp
  DEPS tv_popover tv_platform_x11_input tv_test_process PkgConfig::TV_GTKMM)

# The popover's memory and its show time after a tray activation, on a private X server and bus.
tavrinel_bench(popover_view_bench
  SOURCES bench/popover_view_bench.cpp
  DEPS tv_popover PkgConfig::TV_GTKMM)
