# The popover bridge and the fallback window's placement, on the fake shell and a fake popover
# module; the snapshot text is read back with the popover's own decoder.
tavrinel_test(popover_bridge_test
  SOURCES tests/popover_bridge_test.cpp tests/fallback_placement_test.cpp
  DEPS tv_startup tv_popover)
