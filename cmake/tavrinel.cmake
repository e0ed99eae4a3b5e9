# Helpers shared by the component fragments in cmake/components/.
#
#   tavrinel_library(NAME SOURCES files... [DEPS targets...])    -> static library tv_<NAME>
#   tavrinel_test(NAME SOURCES files... [DEPS targets...])       -> ctest-registered gtest binary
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
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} tv_testing_dirs GTest::gmock GTest::gtest_main
                        Threads::Threads)
  # The folders reach the tests through their environment (testing/test_dirs.h), never as
  # compiled-in paths, which would keep a clone in another folder from the compiler cache.
  # Discovery writes each element of a property's list as a value of its own, so the two
  # variables go in two properties of one element each.
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
    PROPERTIES
      ENVIRONMENT "TAVRINEL_SOURCE_DIR=${PROJECT_SOURCE_DIR}"
      ENVIRONMENT_MODIFICATION "TAVRINEL_BINARY_DIR=set:${PROJECT_BINARY_DIR}")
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
target_compile_definitions(tv_asio PUBLIC
  BOOST_ASIO_NO_DEPRECATED BOOST_ASIO_HAS_CO_AWAIT
  BOOST_ASIO_SEPARATE_COMPILATION BOOST_BEAST_SEPARATE_COMPILATION)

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
