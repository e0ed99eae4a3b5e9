# The crash log: the panic hook's entries and the check at start-up.

# Backtraces with function names and source places come from the compiler's own libbacktrace
# (Debian's libgcc-12-dev, installed with g++).
execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libbacktrace.a
                OUTPUT_VARIABLE TAVRINEL_LIBBACKTRACE OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT IS_ABSOLUTE "${TAVRINEL_LIBBACKTRACE}" OR NOT EXISTS "${TAVRINEL_LIBBACKTRACE}")
  message(FATAL_ERROR "libbacktrace.a not found next to the compiler (package libgcc-12-dev)")
endif()
get_filename_component(TAVRINEL_LIBBACKTRACE_DIR "${TAVRINEL_LIBBACKTRACE}" DIRECTORY)

tavrinel_library(crash_log
  SOURCES src/crash_log.cpp
  DEPS tv_atomic_file tv_platform_paths tv_runtime ${TAVRINEL_LIBBACKTRACE})
target_include_directories(tv_crash_log SYSTEM PRIVATE ${TAVRINEL_LIBBACKTRACE_DIR}/include)
target_compile_definitions(tv_crash_log PRIVATE TAVRINEL_CRASH_LOG_VERSION="${PROJECT_VERSION}")

tavrinel_test(crash_log_test
  SOURCES tests/crash_log_test.cpp
  DEPS tv_crash_log)
