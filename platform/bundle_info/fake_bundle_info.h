#pragma once

// Bundle facts for tests: whatever the test sets.

#include "platform/bundle_info/bundle_info.h"

#include <utility>

namespace tavrinel::platform {

class FakeBundleInfoSource final : public BundleInfoSource {
 public:
  explicit FakeBundleInfoSource(BundleInfo info) : info_(std::move(info)) {}
  BundleInfo info() const override { return info_; }

 private:
  BundleInfo info_;
};

}  // namespace tavrinel::platform
