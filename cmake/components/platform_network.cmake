# The local network as the system reports it: the route probe and the interface address list.
tavrinel_library(platform_network
  SOURCES platform/network/system_network_probe.cpp
  DEPS tv_utf8)
