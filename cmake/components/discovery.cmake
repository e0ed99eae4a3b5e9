# DNS-SD advertisement of the helper's service record.
tavrinel_library(discovery
  SOURCES src/discovery.cpp
  DEPS tv_platform_dns_sd tv_pairing tv_utf8)

tavrinel_test(discovery_test
  SOURCES tests/discovery_test.cpp
  DEPS tv_discovery)

# Stands for the helper in the DNS-SD test: starts the advertisement and follows the Wi-Fi switch
# read from standard input.
tavrinel_executable(dns-sd-probe
  SOURCES tools/dns_sd_probe/main.cpp
  DEPS tv_discovery tv_lan)

# For real: a private system bus and avahi-daemon inside a network namespace made by the test.
tavrinel_test(discovery_avahi_test
  SOURCES tests/e2e/discovery_avahi_test.cpp
  DEPS tv_test_netns tv_test_process)
add_dependencies(discovery_avahi_test dns-sd-probe)
