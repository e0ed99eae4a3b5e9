# The system's key store: the Secret Service through libsecret, and a fake for tests.
pkg_check_modules(LIBSECRET REQUIRED IMPORTED_TARGET libsecret-1)

tavrinel_library(platform_key_store
  SOURCES platform/key_store/secret_buffer.cpp platform/key_store/secret_service_store.cpp
          platform/key_store/fake_key_store.cpp
  DEPS PkgConfig::SODIUM PRIVATE PkgConfig::LIBSECRET)
