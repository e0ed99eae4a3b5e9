#pragma once

// An operating-system version for tests: whatever the test sets.

#include "platform/os_version/os_version.h"

namespace tavrinel::platform {

class FakeOsVersionSource final : public OsVersionSource {
 public:
  explicit FakeOsVersionSource(OsVersion version) : version_(version) {}
  OsVersion version() const override { return version_; }
  void set(OsVersion version) { version_ = version; }

 private:
  OsVersion version_;
};

}  // namespace tavrinel::platform
