#pragma once

// How the running program was installed, as the services that need an installed application
// ask: the Mac's notification centre serves only a program started from an application bundle
// with a bundle identifier. On Linux the install folder is the bundle, and the identifier is the
// helper's own, so both always hold; the fake lets tests take either away.

#include <memory>
#include <optional>
#include <string>

namespace tavrinel::platform {

struct BundleInfo {
  bool application_bundle = false;        // the program runs as an installed application
  std::optional<std::string> identifier;  // its bundle identifier, when it has one
};

class BundleInfoSource {
 public:
  virtual ~BundleInfoSource() = default;
  virtual BundleInfo info() const = 0;
};

std::unique_ptr<BundleInfoSource> make_linux_bundle_info_source();

}  // namespace tavrinel::platform
