/*
 * Checks the input queue with one writer thread and one reader: events arrive in sending order,
 * and a send fails once the receiving end is destroyed.
 */
#include "src/input_event.h"

#include <gtest/gtest.h>

#include <thread>

#include "tests/input_test_support.h"

namespace tavrinel {
namespace {

InputEvent move(std::int32_t dx, std::int32_t dy) {
  return {InputEvent::Move{dx, dy}};
}

TEST(InputQueue, DeliversInOrderAcrossThreadsAndRefusesOnceTheReaderIsGone) {
  auto [sender, receiver] = input_queue();
  std::thread writer([sender = sender]() mutable {
    for (std::int32_t i = 1; i <= 100; ++i) {
      ASSERT_TRUE(sender.send(move(i, -i)));
    }
  });
  for (std::int32_t i = 1; i <= 100; ++i) {
    EXPECT_EQ(receiver.receive_blocking(), move(i, -i));
  }
  // The writer used its own copy of the sender, so the original still works here.
  writer.join();
  { auto gone = std::move(receiver); }
  EXPECT_FALSE(sender.send(move(1, 1)));
}

}  // namespace
}  // namespace tavrinel
