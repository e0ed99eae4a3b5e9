# The system's key store: the Secret Service through libsecret, and a fake for tests. The
# prompter's dialogs are found and closed on the X display through xcb.
pkg_check_modules(LIBSECRET REQUIRED IMPORTED_TARGET libsecret-1)
pkg_check_modules(TV_KEY_STORE_XCB REQUIRED IMPORTED_TARGET xcb)

tavrinel_library(platform_key_store
  SOURCES platform/key_store/secret_buffer.cpp platform/key_store/secret_service_store.cpp
          platform/key_store/prompter_windows.cpp platform/key_store/fake_key_store.cpp
  DEPS PkgConfig::SODIUM PRIVATE PkgConfig::LIBSECRET PkgConfig::TV_KEY_STORE_XCB)

# Runs gnome-keyring inside a private D-Bus session that the test starts itself.
tavrinel_test(platform_key_store_test
  SOURCES tests/platform/key_store_secret_service_test.cpp
  DEPS tv_platform_key_store tv_identity PkgConfig::LIBSECRET)
