#pragma once

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "src/runtime/runtime.h"

namespace tavrinel::rt::test_support {

using namespace boost::asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

// A run time with a few workers, so that tasks and the test thread really run in parallel.
class RuntimeTest : public ::testing::Test {
 protected:
  template <class T>
  T run(Task<T> task) {
    return runtime_.block_on(std::move(task));
  }

  Runtime runtime_{3, 2};
};

}  // namespace tavrinel::rt::test_support
