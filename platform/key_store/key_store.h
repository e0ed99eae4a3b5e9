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
    kLocked,    // the item is in a locked keyring, which stays locked (its unlock was refused)
    kFailed,    // the store could not tell (no answer in time, refused, broken)
    kQuitting,  // a quit has begun: the store answers no more, and an unlock prompt it took
                // back, or never showed, was not refused
  };
  Status status = Status::kNotFound;
  SecretBuffer data;    // kFound: the item's bytes, whatever their number
  std::string message;  // kLocked, kFailed: the store's error text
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
  // Never prompts: an item in a locked keyring is a locked read.
  virtual KeyStoreRead read() = 0;
  // As `read`, but an item in a locked keyring is first unlocked through the keyring's own
  // prompt, which waits for the user as long as it takes, until the item is unlocked another way
  // (the prompt is then taken back) or a quit takes it back; a refused prompt is a locked read.
  virtual KeyStoreRead read_unlocking() = 0;
  // Adds the item, or replaces the data of the existing one. Never prompts: a locked keyring
  // refuses the write.
  virtual Result<void> write(std::span<const std::uint8_t> data) = 0;
};

// What ended a wait for the store to change.
enum class KeyStoreChange {
  kNone,      // the limit passed first
  kNewOwner,  // another program serves the store now (a keyring that started or came back)
  kKeyring,   // one of its keyrings changed: unlocked, locked, made or removed
};

// Follows the store from its making on; a change that comes while nobody waits is kept for the
// next wait.
class KeyStoreWatch {
 public:
  virtual ~KeyStoreWatch() = default;
  // Blocks until the store changes, or `limit` has passed, or the descriptor `wake` (unless it
  // is -1) becomes readable, which gives kNone; the caller reads what it holds.
  virtual KeyStoreChange wait(std::chrono::milliseconds limit, int wake = -1) = 0;
};

class KeyStore {
 public:
  virtual ~KeyStore() = default;
  // An error when the store cannot be used at all (no store answers on this machine, or not in
  // time). A store that answers and holds no keyring opens: its entries read as missing, and
  // writes are refused.
  virtual Result<std::unique_ptr<KeyStoreEntry>> open(std::string_view service,
                                                      std::string_view account) = 0;
  // Starts following who serves the store and the state of its keyrings.
  virtual std::unique_ptr<KeyStoreWatch> watch() = 0;
};

// The Secret Service of the session bus (gnome-keyring, KWallet, ...), through libsecret. Its
// entries open only where a Secret Service answers.
std::unique_ptr<KeyStore> make_secret_service_store();

// For a quit: takes back every unlock prompt that this process's Secret Service entries have
// open, as the user's Cancel would end it, so that no password typed into it later unlocks the
// keyring for a program that has gone; and opens none from now on: every read from then on is a
// kQuitting read. Returns once the keyring has ended them, or after about one call's limit.
void withdraw_key_store_prompts();

}  // namespace tavrinel::platform
