/*
 * Keeps every item, the current fault, the owner name and the counters in one `FakeKeyStore`,
 * guarded by its single mutex. Entries and watches hold only a reference to that store, so it must
 * outlive them, and a fault set after `open` also reaches entries already handed out. `set_fault`
 * and `set_owner` change the state and then notify `changed_`, on which a watch sleeps until the
 * state differs from the snapshot it took last.
 */
#include "platform/key_store/fake_key_store.h"

#include <poll.h>

namespace tavrinel::platform {
namespace {

// How often a wait looks at its wake-up descriptor.
constexpr std::chrono::milliseconds kWakeLook{10};

}  // namespace

class FakeKeyStoreEntry : public KeyStoreEntry {
 public:
  FakeKeyStoreEntry(FakeKeyStore& store, FakeKeyStore::Key key)
      : store_(store), key_(std::move(key)) {}

  KeyStoreRead read() override {
    std::lock_guard lock(store_.mutex_);
    return read_locked(false);
  }

  KeyStoreRead read_unlocking() override {
    std::lock_guard lock(store_.mutex_);
    return read_locked(true);
  }

  // Only a write that stores its bytes counts in `writes_`. The read faults and `kQuitting` do not
  // stop a write.
  Result<void> write(std::span<const std::uint8_t> data) override {
    std::lock_guard lock(store_.mutex_);
    if (store_.fault_ == FakeKeyStore::Fault::kWriteFails) {
      return make_error("the keyring refused the item");
    }
    if (store_.fault_ == FakeKeyStore::Fault::kLocked) {
      return make_error("the default keyring is locked");
    }
    store_.items_[key_].assign(data.begin(), data.end());
    ++store_.writes_;
    return {};
  }

 private:
  // The name speaks of the mutex, which the caller must already hold, not of the keyring.
  KeyStoreRead read_locked(bool unlock) {
    KeyStoreRead result;
    const auto found = store_.items_.find(key_);
    bool locked = store_.fault_ == FakeKeyStore::Fault::kLocked;
    // A missing item raises no prompt: even in a locked keyring it falls through to `kNotFound`.
    if (locked && unlock && found != store_.items_.end()) {
      ++store_.prompts_;
      if (store_.prompt_unlocks_) {
        // The unlock lasts beyond this read: later reads and writes find no fault until
        // `set_fault` sets one again.
        store_.fault_ = FakeKeyStore::Fault::kNone;
        locked = false;
      }
    }
    if (store_.fault_ == FakeKeyStore::Fault::kQuitting) {
      result.status = KeyStoreRead::Status::kQuitting;
      return result;
    }
    if (store_.fault_ == FakeKeyStore::Fault::kReadFails) {
      result.status = KeyStoreRead::Status::kFailed;
      result.message = "the keyring refused the read";
      return result;
    }
    if (locked && found != store_.items_.end()) {
      result.status = KeyStoreRead::Status::kLocked;
      result.message = "the keyring is locked";
      return result;
    }
    if (found == store_.items_.end()) {
      result.status = KeyStoreRead::Status::kNotFound;
      return result;
    }
    result.status = KeyStoreRead::Status::kFound;
    result.data = SecretBuffer(found->second);
    return result;
  }

  FakeKeyStore& store_;
  FakeKeyStore::Key key_;
};

class FakeKeyStoreWatch : public KeyStoreWatch {
 public:
  explicit FakeKeyStoreWatch(FakeKeyStore& store) : store_(store) {
    // The snapshot is taken at construction, so a change made before the first `wait` ends that
    // wait at once.
    std::lock_guard lock(store_.mutex_);
    owner_ = store_.owner_locked();
    faults_set_ = store_.faults_set_;
  }

  KeyStoreChange wait(std::chrono::milliseconds limit, int wake) override {
    std::unique_lock lock(store_.mutex_);
    // Losing the owner is not a new owner; only a non-empty name that differs from the snapshot
    // is.
    const auto new_owner = [&] {
      const std::string now = store_.owner_locked();
      return !now.empty() && now != owner_;
    };
    const auto changed = [&] { return new_owner() || store_.faults_set_ != faults_set_; };
    if (wake < 0) {
      store_.changed_.wait_for(lock, limit, changed);
    } else {
      // The descriptor is looked at between short waits for a change.
      const auto end = std::chrono::steady_clock::now() + limit;
      pollfd woken{wake, POLLIN, 0};
      // The zero timeout keeps `poll` from blocking while the mutex is held. A readable descriptor
      // or a `poll` error ends the loop; `wait_for` releases the mutex between looks, so setters
      // can get in.
      while (!changed() && ::poll(&woken, 1, 0) == 0 && std::chrono::steady_clock::now() < end) {
        store_.changed_.wait_for(lock, kWakeLook, changed);
      }
    }
    KeyStoreChange change = KeyStoreChange::kNone;
    // Checked first, so a new owner outranks a fault set in the same span.
    if (new_owner()) {
      change = KeyStoreChange::kNewOwner;
    } else if (store_.faults_set_ != faults_set_) {
      change = KeyStoreChange::kKeyring;
    }
    // Example: with owner ":1.1", setting `kUnavailable` gives `kKeyring` and stores an empty
    // owner here; setting `kNone` then gives `kNewOwner`, as ":1.1" differs from the empty name.
    owner_ = store_.owner_locked();
    faults_set_ = store_.faults_set_;
    return change;
  }

 private:
  FakeKeyStore& store_;
  std::string owner_;
  int faults_set_ = 0;
};

void FakeKeyStore::set_fault(Fault fault) {
  {
    std::lock_guard lock(mutex_);
    fault_ = fault;
    // A counter rather than a comparison of faults, so setting the same fault again still counts
    // as a change.
    ++faults_set_;
  }
  changed_.notify_all();
}

void FakeKeyStore::set_owner(std::string owner) {
  {
    std::lock_guard lock(mutex_);
    owner_ = std::move(owner);
  }
  changed_.notify_all();
}

void FakeKeyStore::set_prompt_unlocks(bool unlocks) {
  std::lock_guard lock(mutex_);
  prompt_unlocks_ = unlocks;
}

// Bypasses the faults and leaves `writes_` alone, so a preset item is not counted as a write.
void FakeKeyStore::set_item(std::string service, std::string account,
                            std::vector<std::uint8_t> data) {
  std::lock_guard lock(mutex_);
  items_[{std::move(service), std::move(account)}] = std::move(data);
}

std::optional<std::vector<std::uint8_t>> FakeKeyStore::item(const std::string& service,
                                                            const std::string& account) const {
  std::lock_guard lock(mutex_);
  const auto found = items_.find({service, account});
  if (found == items_.end()) {
    return std::nullopt;
  }
  return found->second;
}

int FakeKeyStore::writes() const {
  std::lock_guard lock(mutex_);
  return writes_;
}

int FakeKeyStore::prompts() const {
  std::lock_guard lock(mutex_);
  return prompts_;
}

Result<std::unique_ptr<KeyStoreEntry>> FakeKeyStore::open(std::string_view service,
                                                          std::string_view account) {
  std::lock_guard lock(mutex_);
  if (fault_ == Fault::kUnavailable) {
    return make_error("no key store answers");
  }
  return std::unique_ptr<KeyStoreEntry>(
      std::make_unique<FakeKeyStoreEntry>(*this, Key{std::string(service), std::string(account)}));
}

// The caller holds `mutex_`; locking it again here would be undefined, as it is not recursive.
std::string FakeKeyStore::owner_locked() const {
  return fault_ == Fault::kUnavailable ? std::string() : owner_;
}

std::unique_ptr<KeyStoreWatch> FakeKeyStore::watch() {
  return std::make_unique<FakeKeyStoreWatch>(*this);
}

}  // namespace tavrinel::platform
