#pragma once

// A key store for tests: it keeps its items in memory and can be told to fail in each way the
// real one can.

#include "platform/key_store/key_store.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

namespace tavrinel::platform {

class FakeKeyStore : public KeyStore {
 public:
  enum class Fault {
    kNone,
    kUnavailable,  // open fails: no store answers
    kReadFails,    // read answers kFailed (refused, no answer in time)
    kWriteFails,   // write is refused
    kLocked,       // the keyring is locked: reads of its item are locked reads and writes are
                   // refused without a prompt; `read_unlocking` prompts, and the prompt unlocks
                   // when `set_prompt_unlocks`
    kQuitting,     // a quit has begun: every read answers kQuitting
  };

  // Changing the fault is a change of the keyring, and changing the owner a new owner, for every
  // watch (a watch sees no owner while the fault is kUnavailable).
  void set_fault(Fault fault);
  void set_owner(std::string owner);
  void set_prompt_unlocks(bool unlocks);
  void set_item(std::string service, std::string account, std::vector<std::uint8_t> data);
  // The stored bytes, or nullopt when there is no item.
  std::optional<std::vector<std::uint8_t>> item(const std::string& service,
                                                const std::string& account) const;
  int writes() const;
  // How often the keyring's unlock prompt was asked for.
  int prompts() const;

  Result<std::unique_ptr<KeyStoreEntry>> open(std::string_view service,
                                              std::string_view account) override;
  std::unique_ptr<KeyStoreWatch> watch() override;

 private:
  friend class FakeKeyStoreEntry;
  friend class FakeKeyStoreWatch;
  std::string owner_locked() const;
  using Key = std::pair<std::string, std::string>;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::map<Key, std::vector<std::uint8_t>> items_;
  Fault fault_ = Fault::kNone;
  std::string owner_ = ":1.1";
  bool prompt_unlocks_ = false;
  int writes_ = 0;
  int prompts_ = 0;
  int faults_set_ = 0;
};

}  // namespace tavrinel::platform
