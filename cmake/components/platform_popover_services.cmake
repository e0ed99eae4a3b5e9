# The operating-system services the popover module uses: the system version, the login item (an
# XDG autostart entry), the notification centre (libnotify) and the bundle facts, each with a fake.
pkg_check_modules(TV_LIBNOTIFY REQUIRED IMPORTED_TARGET libnotify)

tavrinel_library(platform_os_version
  SOURCES platform/os_version/os_version.cpp
  DEPS tv_platform_paths)

tavrinel_library(platform_bundle_info
  SOURCES platform/bundle_info/bundle_info.cpp)

tavrinel_library(platform_login_item
  SOURCES platform/login_item/xdg_login_item.cpp
  DEPS tv_platform_paths tv_pairing tv_utf8 PRIVATE PkgConfig::TV_GLIB)

tavrinel_library(platform_notifications
  SOURCES platform/notifications/libnotify_center.cpp
  DEPS tv_utf8 PRIVATE tv_platform_tray PkgConfig::TV_LIBNOTIFY PkgConfig::TV_GLIB)

tavrinel_test(platform_os_version_test
  SOURCES tests/platform/os_version_test.cpp
  DEPS tv_platform_os_version)

# Writes entries into a temporary XDG_CONFIG_HOME and starts them through GIO.
tavrinel_test(platform_login_item_test
  SOURCES tests/platform/login_item_xdg_test.cpp
  DEPS tv_platform_login_item PkgConfig::TV_GLIB)

# Starts a private D-Bus daemon with a fake notification server (python3-dbus) of its own.
tavrinel_test(platform_notifications_test
  SOURCES tests/platform/notifications_libnotify_test.cpp tests/platform/private_bus.cpp
  DEPS tv_platform_notifications PkgConfig::TV_GLIB)
