#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "src/result.h"

namespace tavrinel::test {

// One network namespace made for one test, with its loopback up. It goes when the object goes,
// and with it every interface the test added to it.
class NetworkNamespace {
 public:
  struct Made {};  // only `create` makes one
  explicit NetworkNamespace(Made) {}
  NetworkNamespace(const NetworkNamespace&) = delete;
  NetworkNamespace& operator=(const NetworkNamespace&) = delete;
  ~NetworkNamespace();

  static Result<std::unique_ptr<NetworkNamespace>> create();

  const std::string& name() const { return name_; }

  // Runs `ip -n <namespace> args...`.
  Result<void> ip(const std::vector<std::string>& args) const;

  // The command line that runs argv inside the namespace.
  std::vector<std::string> inside(const std::vector<std::string>& argv) const;

  // Runs `job` on a thread of its own that has entered the namespace, and waits for it.
  Result<void> run_inside(const std::function<void()>& job) const;

 private:
  std::string name_;
};

}  // namespace tavrinel::test
