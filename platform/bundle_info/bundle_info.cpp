/*
 * Answers from constants alone, without looking at the system or the install folder.
 */
#include "platform/bundle_info/bundle_info.h"

#include "src/app_names.h"

namespace tavrinel::platform {
namespace {

class LinuxBundleInfoSource final : public BundleInfoSource {
 public:
  BundleInfo info() const override { return BundleInfo{true, std::string(kBundleIdentifier)}; }
};

}  // namespace

// The class sits in an unnamed namespace, so other files create it through here and own the
// result.
std::unique_ptr<BundleInfoSource> make_linux_bundle_info_source() {
  return std::make_unique<LinuxBundleInfoSource>();
}

}  // namespace tavrinel::platform
