# The Bluetooth LE transport: the service task on the peripheral package, and its links with
# the fragment framing.
tavrinel_library(ble
  SOURCES src/ble.cpp src/ble_link.cpp
  DEPS tv_session tv_vesselink tv_utf8 tv_runtime tv_asio nlohmann_json::nlohmann_json)

# The service and its links over the simulated radio, with fake sessions and with real ones
# played by the test phone.
tavrinel_test(ble_test
  SOURCES tests/ble_link_test.cpp tests/ble_service_test.cpp tests/ble_e2e_test.cpp
  DEPS tv_ble tv_testing_session tv_platform_corebluetooth_sim)

# The service through the BlueZ layer against the double of BlueZ on a private bus.
tavrinel_test(ble_bluez_e2e_test
  SOURCES tests/ble_bluez_e2e_test.cpp
  DEPS tv_ble tv_testing_session tv_platform_corebluetooth_sim tv_test_process PkgConfig::GIO_UNIX
       nlohmann_json::nlohmann_json)

tavrinel_bench(ble_bench
  SOURCES bench/ble_bench.cpp
  DEPS tv_ble)
