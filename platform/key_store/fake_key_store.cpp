#include "platform/key_store/fake_key_store.h"

namespace tavrinel::platform {

class FakeKeyStoreEntry : public KeyStoreEntry {
 public:
  FakeKeyStoreEntry(FakeKeyStore& store, FakeKeyStore::Key key)
      : store_(store), key_(std::move(key)) {}

  KeyStoreRead read() override {
    KeyStoreRead result;
    if (store_.fault_ == FakeKeyStore::Fault::kReadFails) {
      result.status = KeyStoreRead::Status::kFailed;
      result.message = "the keyring is locked";
      return result;
    }
    const auto found = store_.items_.find(key_);
    if (found == store_.items_.end()) {
      result.status = KeyStoreRead::Status::kNotFound;
      return result;
    }
    result.status = KeyStoreRead::Status::kFound;
    result.data = SecretBuffer(found->second);
    return result;
  }

  Result<void> write(std::span<const std::uint8_t> data) override {
    if (store_.fault_ == FakeKeyStore::Fault::kWriteFails) {
      return make_error("the keyring refused the item");
    }
    store_.items_[key_].assign(data.begin(), data.end());
    ++store_.writes_;
    return {};
  }

 private:
  FakeKeyStore& store_;
  FakeKeyStore::Key key_;
};

void FakeKeyStore::set_item(std::string service, std::string account,
                            std::vector<std::uint8_t> data) {
  items_[{std::move(service), std::move(account)}] = std::move(data);
}

std::optional<std::vector<std::uint8_t>> FakeKeyStore::item(const std::string& service,
                                                            const std::string& account) const {
  const auto found = items_.find({service, account});
  if (found == items_.end()) {
    return std::nullopt;
  }
  return found->second;
}

Result<std::unique_ptr<KeyStoreEntry>> FakeKeyStore::open(std::string_view service,
                                                          std::string_view account) {
  if (fault_ == Fault::kUnavailable) {
    return make_error("no key store answers");
  }
  return std::unique_ptr<KeyStoreEntry>(
      std::make_unique<FakeKeyStoreEntry>(*this, Key{std::string(service), std::string(account)}));
}

}  // namespace tavrinel::platform
