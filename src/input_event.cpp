/*
 * Makes the two connected ends of the input queue.
 */
#include "src/input_event.h"

namespace tavrinel {

std::pair<InputQueueSender, InputQueueReceiver> input_queue() {
  return rt::unbounded_queue<InputEvent>();
}

}  // namespace tavrinel
