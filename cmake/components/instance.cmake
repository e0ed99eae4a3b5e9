# One helper per user and data folder: the claim of the data folder, and the hand-over of a second
# start to the running helper.
tavrinel_library(instance
  SOURCES src/instance.cpp
  DEPS Threads::Threads)

tavrinel_test(instance_test
  SOURCES tests/instance_test.cpp
  DEPS tv_instance)

# The real program started twice in different environments, under a private desktop with a tray
# host.
tavrinel_test(instance_e2e_test
  SOURCES tests/e2e/instance_e2e_test.cpp
  DEPS tv_desktop_session tv_test_process nlohmann_json::nlohmann_json)
add_dependencies(instance_e2e_test tavrinel-helper)
