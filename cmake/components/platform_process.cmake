# Starting child processes with only their standard streams.
tavrinel_library(platform_process
  SOURCES platform/process/child.cpp platform/process/own_environment.cpp)

# What every kind of child of the helper is started with, reported by a stand-in program.
add_executable(fd-report tests/platform/fd_report.cpp)
tavrinel_test(child_descriptors_test
  SOURCES tests/platform/child_descriptors_test.cpp
  DEPS tv_server tv_testing_session tv_platform_accessibility tv_platform_applications
       tv_platform_script_runner)
add_dependencies(child_descriptors_test fd-report)
# The test sees each socket its process's own code makes as the kernel hands it over.
target_link_options(child_descriptors_test PRIVATE
  -Wl,--wrap=socket -Wl,--wrap=accept -Wl,--wrap=accept4)
