# One helper per user and data folder: the claim in the private runtime folder, and the rule that
# hands a second start over to the running helper.
tavrinel_library(platform_instance
  SOURCES platform/instance/runtime_folder_claims.cpp
  DEPS tv_platform_paths Threads::Threads)

tavrinel_library(instance
  SOURCES src/instance.cpp
  DEPS tv_platform_instance)

tavrinel_test(instance_test
  SOURCES tests/instance_test.cpp
  DEPS tv_instance)
