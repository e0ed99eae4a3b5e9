#pragma once

#include <memory>
#include <span>
#include <string>
#include <vector>

#include "src/result.h"

namespace tavrinel::test {

// One pair of addresses on the link between the two namespaces, both in one /24.
struct LinkAddresses {
  std::string server;
  std::string client;
};

// Two network namespaces made for one test, "server" and "client", each with its loopback up,
// joined by one veth pair that carries every address pair given. Nothing is added to the
// machine's own namespace; both namespaces (and with them the link) go when the object goes.
class NamespacePair {
 public:
  struct Made {};  // only `create` makes one
  explicit NamespacePair(Made) {}
  NamespacePair(const NamespacePair&) = delete;
  NamespacePair& operator=(const NamespacePair&) = delete;
  ~NamespacePair();

  static Result<std::unique_ptr<NamespacePair>> create(std::span<const LinkAddresses> addresses);

  // The command line that runs argv inside one of the namespaces.
  std::vector<std::string> in_server(const std::vector<std::string>& argv) const;
  std::vector<std::string> in_client(const std::vector<std::string>& argv) const;

 private:
  std::string server_;
  std::string client_;
};

}  // namespace tavrinel::test
