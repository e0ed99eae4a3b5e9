# Helpers shared by the component fragments in cmake/components/.
#
#   tavrinel_library(NAME SOURCES files... [DEPS targets...])    -> static library tv_<NAME>
#   tavrinel_test(NAME SOURCES files... [DEPS targets...] [TIMEOUT seconds])
#                                                                -> ctest-registered gtest binary
#   tavrinel_bench(NAME SOURCES files... [DEPS targets...])      -> Google Benchmark binary
#   tavrinel_executable(NAME SOURCES files... [DEPS targets...]) -> program
#
# Includes are written from the project root: "src/messages.h", "platform/...".

function(tavrinel_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(tv_${name} STATIC ${ARG_SOURCES})
  target_include_directories(tv_${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(tv_${name} PUBLIC ${ARG_DEPS})
endfunction()

function(tavrinel_test name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} tv_testing_dirs tv_asio GTest::gmock
                        GTest::gtest_main Threads::Threads)
  target_precompile_headers(${name} REUSE_FROM tv_test_pch)
  target_compile_options(${name} PRIVATE ${TAVRINEL_PCH_OPTIONS} ${TAVRINEL_TEST_OPTIMIZATION})
  # A test's files are compiled together in batches: the templates they share (the test
  # framework's, JSON's, Asio's) are instantiated and compiled once per batch instead of once per
  # file, which halves the time the tests take to build.
  # In a batch every test file is an included one, which GCC's check of test-local types held by
  # templates of other files mistakes for a header's.
  set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
  target_compile_options(${name} PRIVATE -Wno-subobject-linkage)
  # With the sanitizers' checks inlined into a batch's larger functions, GCC 12 reports false
  # "may be used uninitialized" errors on std::variant and std::vector moves; the normal tree
  # keeps the warning.
  if(TAVRINEL_SANITIZE AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(${name} PRIVATE -Wno-maybe-uninitialized)
  endif()
  # The folders reach the tests through their environment (testing/test_dirs.h), never as
  # compiled-in paths, which would keep a clone in another folder from the compiler cache.
  # Discovery writes each element of a property's list as a value of its own, so the two
  # variables go in two properties of one element each.
  # A test with a limit of its own keeps it; the others get the one ctest is given.
  set(timeout)
  if(ARG_TIMEOUT)
    set(timeout TIMEOUT ${ARG_TIMEOUT})
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
    PROPERTIES
      ENVIRONMENT "TAVRINEL_SOURCE_DIR=${PROJECT_SOURCE_DIR}"
      ENVIRONMENT_MODIFICATION "TAVRINEL_BINARY_DIR=set:${PROJECT_BINARY_DIR}"
      ${timeout})
endfunction()

function(tavrinel_bench name)
  if(NOT TAVRINEL_BENCHMARKS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} benchmark::benchmark Threads::Threads)
endfunction()

function(tavrinel_executable name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} Threads::Threads)
endfunction()

# Boost.Asio (and Boost.Beast) as every component uses them, with the C++20 coroutine support.
# Their non-template parts are compiled once, here, and linked wherever they are used; every
# target that includes either library links tv_asio, so that it sees the same definitions.
add_library(tv_asio STATIC ${PROJECT_SOURCE_DIR}/third_party/boost_separate_compilation.cpp)
target_link_libraries(tv_asio PUBLIC Boost::headers Threads::Threads)
# Each thread keeps up to eight freed blocks of each kind (coroutine frames, handlers) for reuse
# instead of two: a command's road nests more frames than two, and each one past the cache cost an
# allocation and a free per command.
target_compile_definitions(tv_asio PUBLIC
  BOOST_ASIO_NO_DEPRECATED BOOST_ASIO_HAS_CO_AWAIT
  BOOST_ASIO_SEPARATE_COMPILATION BOOST_BEAST_SEPARATE_COMPILATION
  BOOST_ASIO_RECYCLING_ALLOCATOR_CACHE_SIZE=8)
# Boost's own code, not ours: its warnings (GCC's false maybe-uninitialized ones under the
# sanitizers among them) are not errors of this project.
target_compile_options(tv_asio PRIVATE -w)

# A fuzz target: fuzz/<NAME>_fuzz.cpp defines LLVMFuzzerTestOneInput, fuzz/corpus/<NAME>/ holds its
# seed corpus. The ordinary trees link it with a driver that replays the corpus once, registered
# as the test fuzz_corpus_<NAME>; the libFuzzer tree of scripts/fuzz (TAVRINEL_FUZZ) links it
# with libFuzzer instead. Every target joins `fuzz_targets`.
#   tavrinel_fuzz(NAME [DEPS targets...])
function(tavrinel_fuzz name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  add_executable(fuzz_${name} fuzz/${name}_fuzz.cpp)
  target_include_directories(fuzz_${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(fuzz_${name} PRIVATE tv_fuzz_support ${ARG_DEPS})
  if(TAVRINEL_FUZZ)
    target_link_options(fuzz_${name} PRIVATE -fsanitize=fuzzer)
  else()
    target_link_libraries(fuzz_${name} PRIVATE tv_fuzz_replay)
    add_test(NAME fuzz_corpus_${name}
             COMMAND fuzz_${name} ${PROJECT_SOURCE_DIR}/fuzz/corpus/${name})
  endif()
  add_dependencies(fuzz_targets fuzz_${name})
endfunction()

# The headers every test parses, precompiled once per build tree and shared by every test (a test
# file compiles 12 to 19 % faster with them). A precompiled header serves only files compiled
# with the same definitions, so every test links tv_asio, whether it uses it or not, and compiles
# with -pthread (which the system libraries' flags bring into some tests); a test whose flags
# still differ parses the headers itself, with a warning rather than an error. With GCC, ccache
# needs -fpch-preprocess to cache the files that use the header; and GCC 12 reports false
# -Warray-bounds and -Wstringop-overflow errors on std::string copies once these headers come
# first (its inlining changes), so tests go without those two warnings (the sanitizer build
# checks their bounds for real).
add_library(tv_test_pch OBJECT ${PROJECT_SOURCE_DIR}/cmake/pch_host.cpp)
target_link_libraries(tv_test_pch PRIVATE tv_asio nlohmann_json::nlohmann_json GTest::gmock
                      GTest::gtest)
target_precompile_headers(tv_test_pch PRIVATE
  <gtest/gtest.h> <gmock/gmock.h> <nlohmann/json.hpp>
  <boost/asio/awaitable.hpp> <boost/asio/co_spawn.hpp>
  <boost/asio/experimental/awaitable_operators.hpp> <boost/asio/io_context.hpp>
  <boost/asio/steady_timer.hpp> <boost/asio/strand.hpp>)
# Test code is compiled with -O1: what ships keeps its optimisation, and a test's own code, which
# is mostly the test framework's templates, compiles in about two thirds of the time at -O2.
set(TAVRINEL_TEST_OPTIMIZATION -O1)
set(TAVRINEL_PCH_OPTIONS -pthread -Wno-error=invalid-pch)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  list(APPEND TAVRINEL_PCH_OPTIONS -fpch-preprocess -Wno-array-bounds -Wno-stringop-overflow)
endif()
target_compile_options(tv_test_pch PRIVATE ${TAVRINEL_PCH_OPTIONS} ${TAVRINEL_TEST_OPTIMIZATION})
set(pch_launcher ${PROJECT_SOURCE_DIR}/cmake/fresh_output.sh ${CMAKE_CXX_COMPILER_LAUNCHER})
set_target_properties(tv_test_pch PROPERTIES CXX_COMPILER_LAUNCHER "${pch_launcher}")
