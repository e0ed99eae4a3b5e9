/*
 * Builds one DNS-SD service record from the computer name, a comma-separated address text and a
 * port, and has a responder announce it. Start-up makes the responder, then the record, then
 * registers it; the first step that fails writes one line to the error stream and gives null. On
 * success record and responder move into one Discovery, through which the Wi-Fi switch later
 * registers or withdraws that stored record without reading name or addresses again.
 */
#include "src/discovery.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <iostream>

#include "src/pairing.h"
#include "src/utf8_text.h"

namespace tavrinel {
namespace {

using platform::IpAddress;

constexpr std::string_view kWhiteSpace = " \t\n\r\f\v";
// "-tavrinel": what the host label shares its DNS label with.
constexpr std::size_t kHostLabelRoom =
    kMaxDnsLabel - (kHostSuffix.size() - std::string_view(".local.").size());

std::string_view trim(std::string_view text) {
  const auto first = text.find_first_not_of(kWhiteSpace);
  if (first == std::string_view::npos) {
    return {};
  }
  const auto last = text.find_last_not_of(kWhiteSpace);
  return text.substr(first, last - first + 1);
}

std::optional<IpAddress> parse_ip(std::string_view text) {
  const std::string item(text);
  IpAddress ip;
  if (::inet_pton(AF_INET, item.c_str(), ip.bytes.data()) == 1) {
    ip.family = IpAddress::Family::kV4;
    return ip;
  }
  if (::inet_pton(AF_INET6, item.c_str(), ip.bytes.data()) == 1) {
    ip.family = IpAddress::Family::kV6;
    return ip;
  }
  return std::nullopt;
}

// Loopback and unspecified addresses reach no phone: 127/8, 0.0.0.0, ::1, ::, and IPv4-mapped
// forms of the first two.
bool unroutable(const IpAddress& ip) {
  const auto& b = ip.bytes;
  if (ip.family == IpAddress::Family::kV4) {
    return b[0] == 127 || (b[0] == 0 && b[1] == 0 && b[2] == 0 && b[3] == 0);
  }
  const bool zero_prefix = std::all_of(b.begin(), b.begin() + 10, [](auto x) { return x == 0; });
  if (zero_prefix && b[10] == 0xFF && b[11] == 0xFF) {
    return b[12] == 127 || (b[12] == 0 && b[13] == 0 && b[14] == 0 && b[15] == 0);
  }
  const bool zero_head = std::all_of(b.begin(), b.begin() + 15, [](auto x) { return x == 0; });
  return zero_head && (b[15] == 0 || b[15] == 1);
}

bool valid_txt_key(std::string_view key) {
  return !key.empty() && std::all_of(key.begin(), key.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u >= 0x20 && u < 0x7F && c != '=';
  });
}

}  // namespace

std::string dns_sd_instance_name(std::string_view computer_name) {
  const std::string name =
      computer_name.empty() ? std::string(kFallbackComputerName) : utf8_lossy(computer_name);
  std::size_t end = 0;
  // `end` moves by whole characters: of 32 two-byte letters it takes 31, 62 bytes, because the
  // next would reach 64.
  while (end < name.size()) {
    const auto step = decode_utf8_scalar(std::string_view(name).substr(end)).length;
    if (end + step > kMaxDnsLabel) {
      break;
    }
    end += step;
  }
  return name.substr(0, end);
}

std::string dns_sd_host_label(std::string_view computer_name) {
  const std::string name =
      computer_name.empty() ? std::string(kFallbackComputerName) : std::string(computer_name);
  std::string label;
  std::string_view rest = name;
  // One byte is added per decoded character, so the label's size counts characters; the room is 63
  // - 9 = 54. Runs are not merged: "Zoë's Mac" becomes "Zo--s-Mac".
  while (!rest.empty() && label.size() < kHostLabelRoom) {
    const auto scalar = decode_utf8_scalar(rest);
    const char32_t c = scalar.scalar;
    const bool keep = scalar.valid && ((c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z') ||
                                       (c >= U'0' && c <= U'9'));
    label += keep ? static_cast<char>(c) : '-';
    rest.remove_prefix(scalar.length);
  }
  return label;
}

Result<platform::ServiceRecord> build_service_record(std::string_view computer_name,
                                                     std::string_view address_text,
                                                     std::uint16_t port) {
  platform::ServiceRecord record;
  record.service_type = std::string(kServiceType);
  record.instance_name = dns_sd_instance_name(computer_name);
  record.host_name = dns_sd_host_label(computer_name) + std::string(kHostSuffix);
  if (!trim(address_text).empty()) {
    std::string_view rest = address_text;
    while (true) {
      const auto comma = rest.find(',');
      const std::string_view item = trim(rest.substr(0, comma));
      const auto ip = parse_ip(item);
      if (!ip) {
        return make_error("invalid IP address \"" + std::string(item) + "\"");
      }
      // Unroutable addresses and repeats are skipped without an error, and the others keep the
      // order of the text.
      if (!unroutable(*ip) && std::find(record.addresses.begin(), record.addresses.end(), *ip) ==
                                  record.addresses.end()) {
        record.addresses.push_back(*ip);
      }
      // The last item must leave the loop here: npos + 1 wraps to 0, so nothing would be removed
      // and the same item would be read forever.
      if (comma == std::string_view::npos) {
        break;
      }
      rest.remove_prefix(comma + 1);
    }
  }
  record.automatic_addresses = true;
  record.port = port;
  record.txt = {{"os", "macos"}, {"v", "1"}};
  for (const auto& pair : record.txt) {
    if (!valid_txt_key(pair.key)) {
      return make_error("invalid TXT key \"" + pair.key + "\"");
    }
  }
  return record;
}

Discovery::Discovery(platform::ServiceRecord record,
                     std::unique_ptr<platform::DnsSdResponder> responder)
    : record_(std::move(record)), responder_(std::move(responder)) {}

void Discovery::advertise(bool on) {
  if (on) {
    (void)responder_->register_record(record_);
  } else {
    // The name comes from the stored record, so it matches what was registered.
    responder_->unregister(record_.full_name());
  }
}

std::unique_ptr<Discovery> start_discovery(std::string_view computer_name,
                                           std::string_view address_text, std::uint16_t port,
                                           const platform::ResponderFactory& create_responder,
                                           std::ostream& err) {
  auto fail = [&](const Error& error) {
    // Handed over whole: other threads write their lines to the same stream.
    err << std::string(kDiscoveryUnavailable) + error.message + '\n' << std::flush;
    return nullptr;
  };
  auto responder = create_responder();
  if (!responder) {
    return fail(responder.error());
  }
  auto record = build_service_record(computer_name, address_text, port);
  if (!record) {
    return fail(record.error());
  }
  // The record is moved from only after this call; when registration fails, record and responder
  // are both destroyed on return.
  if (auto registered = (*responder)->register_record(*record); !registered) {
    return fail(registered.error());
  }
  return std::make_unique<Discovery>(std::move(record.value()), std::move(responder.value()));
}

std::unique_ptr<Discovery> start_discovery(std::string_view computer_name,
                                           std::string_view address_text, std::uint16_t port,
                                           const platform::ResponderFactory& create_responder) {
  return start_discovery(computer_name, address_text, port, create_responder, std::cerr);
}

void set_wifi(AppState* state, Discovery* discovery, bool enabled) {
  // Without a state the record is left alone too, so the advertisement does not change without the
  // stored switch.
  if (state == nullptr) {
    return;
  }
  state->set_wifi_enabled(enabled);
  if (discovery != nullptr) {
    discovery->advertise(enabled);
  }
}

}  // namespace tavrinel
