#pragma once

// A key store for tests: it keeps its items in memory and can be told to fail in each way the
// real one can.

#include "platform/key_store/key_store.h"

#include <map>
#include <optional>
#include <utility>

namespace tavrinel::platform {

class FakeKeyStore : public KeyStore {
 public:
  enum class Fault {
    kNone,
    kUnavailable,  // open fails: no store answers
    kReadFails,    // read answers kFailed (refused, locked)
    kWriteFails,   // write is refused
  };

  void set_fault(Fault fault) { fault_ = fault; }
  void set_item(std::string service, std::string account, std::vector<std::uint8_t> data);
  // The stored bytes, or nullopt when there is no item.
  std::optional<std::vector<std::uint8_t>> item(const std::string& service,
                                                const std::string& account) const;
  int writes() const { return writes_; }

  Result<std::unique_ptr<KeyStoreEntry>> open(std::string_view service,
                                              std::string_view account) override;

 private:
  friend class FakeKeyStoreEntry;
  using Key = std::pair<std::string, std::string>;
  std::map<Key, std::vector<std::uint8_t>> items_;
  Fault fault_ = Fault::kNone;
  int writes_ = 0;
};

}  // namespace tavrinel::platform
