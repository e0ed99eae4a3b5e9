#pragma once

// The system's store of small secrets (the Keychain's generic passwords on the Mac; the Secret
// Service on Linux): one entry per service and account, holding raw bytes.

#include "src/result.h"

#include <chrono>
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

// The longest any call to the store may take; a store that has not answered by then counts as
// one that cannot be reached. Only the keyring's own unlock prompt, which waits for the user, has
// no limit.
inline constexpr std::chrono::milliseconds kKeyStoreCallLimit{2000};

// The entry of one service and account. Every call blocks its thread for at most
// `kKeyStoreCallLimit` (except the prompt of `read_unlocking`), so none belongs on the GTK thread.
class KeyStoreEntry {
 public:
  virtual ~KeyStoreEntry() = default;
  // Never prompts: an item in a locked keyring is a failed read.
  virtual KeyStoreRead read() = 0;
  // As `read`, but an item in a locked keyring is first unlocked through the keyring's own
  // prompt, which waits for the user as long as it takes; a refused prompt is a failed read.
  virtual KeyStoreRead read_unlocking() = 0;
  // Adds the item, or replaces the data of the existing one. Never prompts: a locked keyring
  // refuses the write.
  virtual Result<void> write(std::span<const std::uint8_t> data) = 0;
};

class KeyStore {
 public:
  virtual ~KeyStore() = default;
  // An error when the store cannot be used at all (no store answers on this machine, or not in
  // time).
  virtual Result<std::unique_ptr<KeyStoreEntry>> open(std::string_view service,
                                                      std::string_view account) = 0;
  // Who serves the store now: the owner's unique bus name, empty when nobody does or it cannot be
  // told.
  virtual std::string owner() = 0;
  // Blocks until the store is served by an owner other than `owner` (a keyring that starts or
  // comes back) and gives true, or gives false once `limit` has passed.
  virtual bool wait_for_owner_other_than(const std::string& owner,
                                         std::chrono::milliseconds limit) = 0;
};

// The Secret Service of the session bus (gnome-keyring, KWallet, ...), through libsecret. Its
// entries open only where a Secret Service answers.
std::unique_ptr<KeyStore> make_secret_service_store();

}  // namespace tavrinel::platform
