# The DNS-SD responder: the Avahi daemon through its client library, and a fake for tests.
pkg_check_modules(AVAHI_CLIENT REQUIRED IMPORTED_TARGET avahi-client)

tavrinel_library(platform_dns_sd
  SOURCES platform/dns_sd/avahi_responder.cpp
  DEPS PRIVATE PkgConfig::AVAHI_CLIENT)
