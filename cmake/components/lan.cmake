# The helper's local network address, chosen among the interfaces and cached for 10 s.
tavrinel_library(lan
  SOURCES src/lan.cpp
  DEPS tv_platform_network tv_runtime)

tavrinel_test(lan_test
  SOURCES tests/lan_test.cpp
  DEPS tv_lan)

# A network namespace of a test's own (needs root, as CI has).
tavrinel_library(test_netns
  SOURCES tests/e2e/network_namespace.cpp
  DEPS tv_test_process)

# The system's probe and the choice inside network namespaces with dummy interfaces that the
# test makes (needs root, as CI has).
tavrinel_test(lan_netns_test
  SOURCES tests/e2e/lan_netns_test.cpp
  DEPS tv_lan tv_test_netns)

tavrinel_bench(lan_bench
  SOURCES bench/lan_bench.cpp
  DEPS tv_lan)
