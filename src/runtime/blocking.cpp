#include "src/runtime/blocking.h"

namespace tavrinel::rt {

BlockingPool::BlockingPool(unsigned threads) : pool_(threads) {
  if (threads == 0) {
    panic("the blocking pool needs at least one thread");
  }
}

BlockingPool::~BlockingPool() {
  stop();
}

void BlockingPool::stop() {
  pool_.stop();
  pool_.join();
}

}  // namespace tavrinel::rt
