#pragma once

// The system's store of small secrets (the Keychain's generic passwords on the Mac; the Secret
// Service on Linux): one entry per service and account, holding raw bytes.

#include "src/result.h"

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tavrinel::platform {

// Bytes read from the store, wiped when dropped.
class SecretBuffer {
 public:
  SecretBuffer() = default;
  explicit SecretBuffer(std::span<const std::uint8_t> bytes);
  ~SecretBuffer();
  SecretBuffer(SecretBuffer&& other) noexcept;
  SecretBuffer& operator=(SecretBuffer&& other) noexcept;
  SecretBuffer(const SecretBuffer&) = delete;
  SecretBuffer& operator=(const SecretBuffer&) = delete;

  std::span<const std::uint8_t> bytes() const { return bytes_; }
  std::size_t size() const { return bytes_.size(); }

 private:
  void wipe();
  std::vector<std::uint8_t> bytes_;
};

struct KeyStoreRead {
  enum class Status {
    kFound,
    kNotFound,  // the store answered: there is no such item
    kFailed,    // the store could not tell (refused, locked, broken)
  };
  Status status = Status::kNotFound;
  SecretBuffer data;    // kFound: the item's bytes, whatever their number
  std::string message;  // kFailed: the store's error text
};

// The entry of one service and account.
class KeyStoreEntry {
 public:
  virtual ~KeyStoreEntry() = default;
  virtual KeyStoreRead read() = 0;
  // Adds the item, or replaces the data of the existing one.
  virtual Result<void> write(std::span<const std::uint8_t> data) = 0;
};

class KeyStore {
 public:
  virtual ~KeyStore() = default;
  // An error when the store cannot be used at all (no store answers on this machine).
  virtual Result<std::unique_ptr<KeyStoreEntry>> open(std::string_view service,
                                                      std::string_view account) = 0;
};

// The Secret Service of the session bus (gnome-keyring, KWallet, ...), through libsecret. Its
// entries open only where a Secret Service answers.
std::unique_ptr<KeyStore> make_secret_service_store();

}  // namespace tavrinel::platform
