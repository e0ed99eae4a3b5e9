/*
 * Copies secret bytes into a vector of their own and zeroes them through libsodium before that
 * memory is released.
 */
#include "platform/key_store/key_store.h"

#include <sodium.h>

namespace tavrinel::platform {

SecretBuffer::SecretBuffer(std::span<const std::uint8_t> bytes)
    : bytes_(bytes.begin(), bytes.end()) {}

SecretBuffer::~SecretBuffer() {
  wipe();
}

SecretBuffer::SecretBuffer(SecretBuffer&& other) noexcept : bytes_(std::move(other.bytes_)) {
  other.bytes_.clear();
}

SecretBuffer& SecretBuffer::operator=(SecretBuffer&& other) noexcept {
  if (this != &other) {
    // The old bytes are zeroed first, because the vector's move assignment would release them
    // unwiped.
    wipe();
    bytes_ = std::move(other.bytes_);
    other.bytes_.clear();
  }
  return *this;
}

void SecretBuffer::wipe() {
  if (!bytes_.empty()) {
    sodium_memzero(bytes_.data(), bytes_.size());
  }
  bytes_.clear();
}

}  // namespace tavrinel::platform
