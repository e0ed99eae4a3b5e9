#include "src/random.h"

#include <sodium.h>

#include "src/runtime/panic.h"

namespace tavrinel {

void system_random(std::span<std::uint8_t> out) {
  // sodium_init is safe to call from several threads at once and again after it succeeded.
  static const bool ready = sodium_init() >= 0;
  if (!ready) {
    panic(kRandomSourceFailed);
  }
  randombytes_buf(out.data(), out.size());
}

}  // namespace tavrinel
