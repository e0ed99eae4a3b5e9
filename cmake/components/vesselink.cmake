# The Bluetooth LE peripheral package and the layer it runs on in place of the Mac's framework:
# BlueZ over D-Bus where a radio answers, a system without a radio otherwise, and a simulated
# radio for tests.
pkg_check_modules(GIO_UNIX REQUIRED IMPORTED_TARGET gio-unix-2.0)

tavrinel_library(platform_corebluetooth
  SOURCES
    platform/corebluetooth/core_bluetooth.cpp
    platform/corebluetooth/unavailable_bluetooth.cpp
    platform/corebluetooth/bluez_bluetooth.cpp
    platform/corebluetooth/system_bluetooth.cpp
  DEPS tv_runtime PRIVATE PkgConfig::GIO_UNIX)

tavrinel_library(platform_corebluetooth_sim
  SOURCES platform/corebluetooth/simulated_bluetooth.cpp
  DEPS tv_platform_corebluetooth)

tavrinel_library(vesselink
  SOURCES
    vendor/vesselink/src/uuid.cpp
    vendor/vesselink/src/peripheral/corebluetooth/mod.cpp
    vendor/vesselink/src/peripheral/corebluetooth/peripheral_manager.cpp
    vendor/vesselink/src/peripheral/corebluetooth/peripheral_delegate.cpp
  DEPS tv_runtime tv_platform_corebluetooth)

tavrinel_test(vesselink_test
  SOURCES
    tests/vendor/vesselink/uuid_test.cpp
    tests/vendor/vesselink/interface_test.cpp
    tests/vendor/vesselink/delegate_test.cpp
  DEPS tv_vesselink tv_platform_corebluetooth_sim)

# The BlueZ system against a double of BlueZ on a private bus that the test starts.
tavrinel_test(bluez_bluetooth_test
  SOURCES tests/platform/bluez_bluetooth_test.cpp
  DEPS tv_vesselink tv_platform_corebluetooth_sim tv_test_process PkgConfig::GIO_UNIX
       nlohmann_json::nlohmann_json)

tavrinel_bench(vesselink_bench
  SOURCES bench/vesselink_bench.cpp
  DEPS tv_vesselink tv_platform_corebluetooth_sim)
