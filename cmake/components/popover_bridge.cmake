# The popover bridge, the panel's event delegate and the fallback window's placement, on the fake
# shell and a fake popover module; the snapshot text is read back with the popover's decoder.
tavrinel_test(popover_bridge_test
  SOURCES tests/popover_bridge_test.cpp tests/fallback_placement_test.cpp tests/panel_test.cpp
  DEPS tv_startup tv_commands tv_popover)
