#pragma once

// DNS-SD advertisement: the one service record that lets phones on the local network find the
// helper, registered at start-up and withdrawn and offered again by the Wi-Fi switch.

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>

#include "platform/dns_sd/dns_sd_responder.h"
#include "src/result.h"

namespace tavrinel {

class AppState;

inline constexpr std::string_view kServiceType = "_tavrinel._tcp.local.";
inline constexpr std::string_view kHostSuffix = "-tavrinel.local.";
inline constexpr std::string_view kDiscoveryUnavailable = "network discovery unavailable: ";
// The name advertised when the computer name is empty.
inline constexpr std::string_view kFallbackComputerName = "Computer";
// The longest DNS label in bytes.
inline constexpr std::size_t kMaxDnsLabel = 63;

// The instance name: the computer name unchanged, ill-formed UTF-8 replaced, cut to at most 63
// bytes at a character boundary; "Computer" for an empty name.
std::string dns_sd_instance_name(std::string_view computer_name);

// The host label: every character of the instance's name that is not an ASCII letter or digit
// becomes one "-", cut so that label + "-tavrinel" fits one DNS label.
std::string dns_sd_host_label(std::string_view computer_name);

// The record: service type, instance name, host name, the explicit addresses read from the
// comma-separated address text (loopback and unspecified ones are left to the interface
// addresses, never announced), automatic addresses on, the port and TXT os=macos, v=1. An error
// when an item of the address text is not an IP address.
Result<platform::ServiceRecord> build_service_record(std::string_view computer_name,
                                                     std::string_view address_text,
                                                     std::uint16_t port);

// The responder and the record as start-up built it; lives until the process ends.
class Discovery {
 public:
  Discovery(platform::ServiceRecord record, std::unique_ptr<platform::DnsSdResponder> responder);

  const platform::ServiceRecord& record() const { return record_; }

  // Offers a fresh copy of the stored record (also when it is offered already), or withdraws it
  // by its full name without waiting. Failures are passed over.
  void advertise(bool on);

 private:
  platform::ServiceRecord record_;
  std::unique_ptr<platform::DnsSdResponder> responder_;
};

// The start-up step: creates the responder, builds the record and registers it. On any failure
// it writes "network discovery unavailable: " + the error text on `err` and gives nothing; the
// helper goes on without advertisement.
std::unique_ptr<Discovery> start_discovery(
    std::string_view computer_name, std::string_view address_text, std::uint16_t port,
    const platform::ResponderFactory& create_responder = platform::create_avahi_responder);
std::unique_ptr<Discovery> start_discovery(std::string_view computer_name,
                                           std::string_view address_text, std::uint16_t port,
                                           const platform::ResponderFactory& create_responder,
                                           std::ostream& err);

// The Wi-Fi switch (command `set_wifi` and the popover): nothing before the pairing state
// exists; else stores the switch and, when the advertisement started, offers or withdraws the
// record. Always succeeds.
void set_wifi(AppState* state, Discovery* discovery, bool enabled);

}  // namespace tavrinel
