#pragma once

// A DNS-SD responder: a service of the system that answers multicast DNS queries for the records
// handed to it, from a thread of its own.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "src/result.h"

namespace tavrinel::platform {

struct IpAddress {
  enum class Family { kV4, kV6 };
  Family family = Family::kV4;
  std::array<std::uint8_t, 16> bytes{};  // network order; an IPv4 address uses the first four

  bool operator==(const IpAddress&) const = default;
};

struct TxtPair {
  std::string key;
  std::string value;

  bool operator==(const TxtPair&) const = default;
};

// One service record as the helper builds it.
struct ServiceRecord {
  std::string service_type;          // "_name._tcp.local."
  std::string instance_name;         // UTF-8, at most 63 bytes
  std::string host_name;             // "label.local."
  std::vector<IpAddress> addresses;  // announced besides the interface addresses
  // The responder also announces the addresses of the computer's interfaces, each on its own
  // interface, and follows their changes.
  bool automatic_addresses = true;
  std::uint16_t port = 0;
  std::vector<TxtPair> txt;

  // instance + "." + service type: the name the record is unregistered by.
  std::string full_name() const { return instance_name + "." + service_type; }

  bool operator==(const ServiceRecord&) const = default;
};

class DnsSdResponder {
 public:
  virtual ~DnsSdResponder() = default;

  // Hands the record to the responder's thread and returns at once, without waiting for the
  // daemon or the network; an error when the record's names cannot be offered. Registering a
  // record that is registered already changes nothing.
  virtual Result<void> register_record(const ServiceRecord& record) = 0;

  // Asks the responder's thread to withdraw the record of this full name; returns at once
  // without the outcome (a name that is not registered is passed over).
  virtual void unregister(std::string_view full_name) = 0;
};

using ResponderFactory = std::function<Result<std::unique_ptr<DnsSdResponder>>()>;

// The system's responder: the Avahi daemon over its client library, on a thread of its own. An
// error, with Avahi's text, when the daemon refuses at once (none runs, no system bus); one that
// has not answered within a short limit is taken as there, and the records follow its answer.
Result<std::unique_ptr<DnsSdResponder>> create_avahi_responder();

}  // namespace tavrinel::platform
