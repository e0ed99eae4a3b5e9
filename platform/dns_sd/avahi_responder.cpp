// The DNS-SD responder on the Avahi daemon. Avahi's threaded poll is the responder's own thread;
// every call from outside takes its lock for one short step and never waits for the network.
//
// Avahi announces services for the machine's own host name only, so the record's host name gets
// address records of its own: the record's explicit addresses on every interface, and each
// interface address on its own interface, refreshed when the interfaces change (a netlink
// socket watched by the same thread). Host and service records sit in two entry groups, so a
// name collision of either is answered with Avahi's alternative for that name alone.

#include <arpa/inet.h>
#include <avahi-client/client.h>
#include <avahi-client/publish.h>
#include <avahi-common/alternative.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/strlst.h>
#include <avahi-common/thread-watch.h>
#include <ifaddrs.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <optional>

#include "platform/dns_sd/dns_sd_responder.h"

namespace tavrinel::platform {
namespace {

// One address record of the host: an address on one interface (or every interface).
struct HostAddress {
  AvahiIfIndex interface = AVAHI_IF_UNSPEC;
  IpAddress address;

  bool operator==(const HostAddress&) const = default;
};

AvahiAddress to_avahi(const IpAddress& ip) {
  AvahiAddress out{};
  if (ip.family == IpAddress::Family::kV4) {
    out.proto = AVAHI_PROTO_INET;
    std::memcpy(&out.data.ipv4.address, ip.bytes.data(), 4);
  } else {
    out.proto = AVAHI_PROTO_INET6;
    std::memcpy(out.data.ipv6.address, ip.bytes.data(), 16);
  }
  return out;
}

// Every address of every interface that is up, with the interface's index.
std::vector<HostAddress> interface_addresses() {
  std::vector<HostAddress> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) {
    return out;
  }
  for (const ifaddrs* e = list; e != nullptr; e = e->ifa_next) {
    if (e->ifa_addr == nullptr || e->ifa_name == nullptr || (e->ifa_flags & IFF_UP) == 0) {
      continue;
    }
    const unsigned index = ::if_nametoindex(e->ifa_name);
    if (index == 0) {
      continue;
    }
    HostAddress host;
    host.interface = static_cast<AvahiIfIndex>(index);
    if (e->ifa_addr->sa_family == AF_INET) {
      host.address.family = IpAddress::Family::kV4;
      std::memcpy(host.address.bytes.data(),
                  &reinterpret_cast<const sockaddr_in*>(e->ifa_addr)->sin_addr, 4);
    } else if (e->ifa_addr->sa_family == AF_INET6) {
      host.address.family = IpAddress::Family::kV6;
      std::memcpy(host.address.bytes.data(),
                  &reinterpret_cast<const sockaddr_in6*>(e->ifa_addr)->sin6_addr, 16);
    } else {
      continue;
    }
    if (std::find(out.begin(), out.end(), host) == out.end()) {
      out.push_back(host);
    }
  }
  ::freeifaddrs(list);
  return out;
}

// "_name._tcp.local." as Avahi takes it: type "_name._tcp" and domain "local".
std::pair<std::string, std::string> split_service_type(std::string_view full) {
  if (full.ends_with('.')) {
    full.remove_suffix(1);
  }
  const auto protocol = full.find("._tcp");
  const auto udp = full.find("._udp");
  const auto end = protocol != std::string_view::npos ? protocol : udp;
  if (end == std::string_view::npos || end + 5 >= full.size()) {
    return {std::string(full), ""};
  }
  return {std::string(full.substr(0, end + 5)), std::string(full.substr(end + 6))};
}

std::string without_trailing_dot(std::string_view name) {
  if (name.ends_with('.')) {
    name.remove_suffix(1);
  }
  return std::string(name);
}

std::string avahi_text(int error) {
  return avahi_strerror(error);
}

// How many alternative names one registration tries before it gives up.
constexpr int kMaxRenames = 100;

class AvahiResponder;

// One registered record with the names it goes by now (Avahi's alternatives after collisions).
struct Registration {
  AvahiResponder* owner = nullptr;
  ServiceRecord record;
  std::string instance;     // the record's instance name, or its alternative
  std::string host_label;   // the first label of the record's host name, or its alternative
  std::string host_domain;  // the rest of the host name, without the final dot
  AvahiEntryGroup* host_group = nullptr;
  AvahiEntryGroup* service_group = nullptr;
  std::vector<HostAddress> published;  // the host group's address records
};

class AvahiResponder final : public DnsSdResponder {
 public:
  AvahiResponder() = default;
  AvahiResponder(const AvahiResponder&) = delete;
  AvahiResponder& operator=(const AvahiResponder&) = delete;

  ~AvahiResponder() override {
    if (poll_ != nullptr) {
      avahi_threaded_poll_stop(poll_);
    }
    if (watch_ != nullptr) {
      avahi_threaded_poll_get(poll_)->watch_free(watch_);
    }
    if (netlink_ >= 0) {
      ::close(netlink_);
    }
    if (client_ != nullptr) {
      // Frees the entry groups with it.
      avahi_client_free(client_);
    }
    if (poll_ != nullptr) {
      avahi_threaded_poll_free(poll_);
    }
  }

  Result<void> start() {
    poll_ = avahi_threaded_poll_new();
    if (poll_ == nullptr) {
      return make_error(avahi_text(AVAHI_ERR_NO_MEMORY));
    }
    int error = 0;
    client_ = avahi_client_new(avahi_threaded_poll_get(poll_), AvahiClientFlags(0), on_client, this,
                               &error);
    if (client_ == nullptr) {
      return make_error(avahi_text(error));
    }
    open_netlink();
    if (avahi_threaded_poll_start(poll_) < 0) {
      return make_error("cannot start the responder thread");
    }
    return {};
  }

  Result<void> register_record(const ServiceRecord& record) override {
    avahi_threaded_poll_lock(poll_);
    Result<void> result;
    const std::string name = record.full_name();
    auto [it, made] = registrations_.try_emplace(name);
    Registration& reg = it->second;
    if (made) {
      reg.owner = this;
      reg.record = record;
      reg.instance = record.instance_name;
      const std::string host = without_trailing_dot(record.host_name);
      const auto dot = host.find('.');
      reg.host_label = host.substr(0, dot);
      reg.host_domain = dot == std::string::npos ? "local" : host.substr(dot + 1);
    }
    // Offered already: nothing to do. Otherwise offer it now, or once the daemon runs.
    if (reg.service_group == nullptr && client_ != nullptr &&
        avahi_client_get_state(client_) == AVAHI_CLIENT_S_RUNNING) {
      result = publish(reg);
      if (!result) {
        withdraw(reg);
        registrations_.erase(it);
      }
    }
    avahi_threaded_poll_unlock(poll_);
    return result;
  }

  void unregister(std::string_view full_name) override {
    avahi_threaded_poll_lock(poll_);
    if (auto it = registrations_.find(std::string(full_name)); it != registrations_.end()) {
      withdraw(it->second);
      registrations_.erase(it);
    }
    avahi_threaded_poll_unlock(poll_);
  }

 private:
  // Everything below runs on the responder's thread or under its lock.

  std::vector<HostAddress> wanted_addresses(const Registration& reg) const {
    std::vector<HostAddress> wanted =
        reg.record.automatic_addresses ? interface_addresses() : std::vector<HostAddress>{};
    for (const auto& explicit_address : reg.record.addresses) {
      const bool on_an_interface =
          std::any_of(wanted.begin(), wanted.end(),
                      [&](const HostAddress& h) { return h.address == explicit_address; });
      if (!on_an_interface) {
        wanted.push_back({AVAHI_IF_UNSPEC, explicit_address});
      }
    }
    return wanted;
  }

  // Creates the group, or empties it for new content.
  Result<void> ready_group(Registration& reg, AvahiEntryGroup*& group) {
    if (group == nullptr) {
      group = avahi_entry_group_new(client_, on_group, &reg);
      if (group == nullptr) {
        return make_error(avahi_text(avahi_client_errno(client_)));
      }
    } else {
      avahi_entry_group_reset(group);
    }
    return {};
  }

  // The host's address records. A name another client of this daemon holds already is
  // refused at once: take Avahi's alternative and try again.
  Result<void> publish_host(Registration& reg) {
    reg.published = wanted_addresses(reg);
    for (int attempt = 0;; ++attempt) {
      if (auto ready = ready_group(reg, reg.host_group); !ready) {
        return ready;
      }
      int added = 0;
      for (const auto& host : reg.published) {
        const AvahiAddress address = to_avahi(host.address);
        // No reverse record: the daemon's own host name already owns the address's PTR record.
        added = avahi_entry_group_add_address(reg.host_group, host.interface, address.proto,
                                              AVAHI_PUBLISH_NO_REVERSE, host_name(reg).c_str(),
                                              &address);
        if (added < 0) {
          break;
        }
      }
      if (added == AVAHI_ERR_COLLISION && attempt < kMaxRenames && rename_host(reg)) {
        continue;
      }
      if (added < 0) {
        return make_error(avahi_text(added));
      }
      break;
    }
    if (!reg.published.empty()) {
      if (const int committed = avahi_entry_group_commit(reg.host_group); committed < 0) {
        return make_error(avahi_text(committed));
      }
    }
    return {};
  }

  Result<void> publish_service(Registration& reg) {
    const auto [type, domain] = split_service_type(reg.record.service_type);
    for (int attempt = 0;; ++attempt) {
      if (auto ready = ready_group(reg, reg.service_group); !ready) {
        return ready;
      }
      AvahiStringList* txt = nullptr;
      for (const auto& pair : reg.record.txt) {
        txt = avahi_string_list_add_pair(txt, pair.key.c_str(), pair.value.c_str());
      }
      const int added = avahi_entry_group_add_service_strlst(
          reg.service_group, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, AvahiPublishFlags(0),
          reg.instance.c_str(), type.c_str(), domain.empty() ? nullptr : domain.c_str(),
          host_name(reg).c_str(), reg.record.port, txt);
      avahi_string_list_free(txt);
      if (added == AVAHI_ERR_COLLISION && attempt < kMaxRenames && rename_service(reg)) {
        continue;
      }
      if (added < 0) {
        return make_error(avahi_text(added));
      }
      break;
    }
    if (const int committed = avahi_entry_group_commit(reg.service_group); committed < 0) {
      return make_error(avahi_text(committed));
    }
    return {};
  }

  static std::string host_name(const Registration& reg) {
    return reg.host_label + "." + reg.host_domain;
  }

  // Avahi's next name ("x" → "x-2", "x-2" → "x-3"; "Name" → "Name #2"). False when it has
  // none, so the caller gives up instead of trying the same name again.
  static bool rename(std::string& name, char* (*alternative)(const char*)) {
    char* next = alternative(name.c_str());
    if (next == nullptr) {
      return false;
    }
    name = next;
    avahi_free(next);
    return true;
  }
  static bool rename_host(Registration& reg) {
    return rename(reg.host_label, avahi_alternative_host_name);
  }
  static bool rename_service(Registration& reg) {
    return rename(reg.instance, avahi_alternative_service_name);
  }

  Result<void> publish(Registration& reg) {
    if (auto host = publish_host(reg); !host) {
      return host;
    }
    return publish_service(reg);
  }

  static void free_group(AvahiEntryGroup*& group) {
    if (group != nullptr) {
      avahi_entry_group_free(group);
      group = nullptr;
    }
  }

  static void withdraw(Registration& reg) {
    free_group(reg.service_group);
    free_group(reg.host_group);
    reg.published.clear();
  }

  void publish_all() {
    for (auto& [name, reg] : registrations_) {
      if (reg.service_group == nullptr) {
        // A failure here leaves the record out until the next change of state.
        if (!publish(reg)) {
          withdraw(reg);
        }
      }
    }
  }

  static void on_client(AvahiClient* client, AvahiClientState state, void* data) {
    auto* self = static_cast<AvahiResponder*>(data);
    switch (state) {
      case AVAHI_CLIENT_S_RUNNING:
        // Called from avahi_client_new before it returns: the member is not yet set.
        self->client_ = client;
        self->publish_all();
        break;
      case AVAHI_CLIENT_S_COLLISION:
      case AVAHI_CLIENT_S_REGISTERING:
        // The daemon renames its own host; our records go out and come back once it runs.
        for (auto& [name, reg] : self->registrations_) {
          withdraw(reg);
        }
        break;
      case AVAHI_CLIENT_FAILURE:
        if (avahi_client_errno(client) == AVAHI_ERR_DISCONNECTED && self->client_ == client) {
          // The daemon went away (restarted, upgraded): wait for it to come back and offer the
          // records again then. The old client frees its groups.
          for (auto& [name, reg] : self->registrations_) {
            reg.host_group = nullptr;
            reg.service_group = nullptr;
            reg.published.clear();
          }
          avahi_client_free(client);
          self->client_ = nullptr;
          int error = 0;
          self->client_ = avahi_client_new(avahi_threaded_poll_get(self->poll_),
                                           AVAHI_CLIENT_NO_FAIL, on_client, self, &error);
        }
        break;
      case AVAHI_CLIENT_CONNECTING:
        break;
    }
  }

  static void on_group(AvahiEntryGroup* group, AvahiEntryGroupState state, void* data) {
    if (state != AVAHI_ENTRY_GROUP_COLLISION) {
      return;
    }
    auto& reg = *static_cast<Registration*>(data);
    AvahiResponder& self = *reg.owner;
    if (group == reg.host_group) {
      // The service points at the host: both go again under the new host name.
      if (!rename_host(reg) || !self.publish(reg)) {
        withdraw(reg);
      }
    } else if (group == reg.service_group) {
      if (!rename_service(reg) || !self.publish_service(reg)) {
        withdraw(reg);
      }
    }
  }

  void open_netlink() {
    netlink_ = ::socket(AF_NETLINK, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (netlink_ < 0) {
      return;
    }
    sockaddr_nl local{};
    local.nl_family = AF_NETLINK;
    local.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR;
    if (::bind(netlink_, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
      ::close(netlink_);
      netlink_ = -1;
      return;
    }
    watch_ = avahi_threaded_poll_get(poll_)->watch_new(avahi_threaded_poll_get(poll_), netlink_,
                                                       AVAHI_WATCH_IN, on_netlink, this);
  }

  // The interfaces changed: refresh the host records whose addresses are no longer the same.
  static void on_netlink(AvahiWatch*, int fd, AvahiWatchEvent, void* data) {
    auto* self = static_cast<AvahiResponder*>(data);
    char buffer[8192];
    while (::recv(fd, buffer, sizeof buffer, 0) > 0) {
    }
    for (auto& [name, reg] : self->registrations_) {
      if (reg.host_group != nullptr && self->wanted_addresses(reg) != reg.published) {
        if (!self->publish_host(reg)) {
          withdraw(reg);
        }
      }
    }
  }

  AvahiThreadedPoll* poll_ = nullptr;
  AvahiClient* client_ = nullptr;
  int netlink_ = -1;
  AvahiWatch* watch_ = nullptr;
  // std::map keeps each registration at one address: the entry groups point at it.
  std::map<std::string, Registration> registrations_;
};

}  // namespace

Result<std::unique_ptr<DnsSdResponder>> create_avahi_responder() {
  auto responder = std::make_unique<AvahiResponder>();
  if (auto started = responder->start(); !started) {
    return started.error();
  }
  return std::unique_ptr<DnsSdResponder>(std::move(responder));
}

}  // namespace tavrinel::platform
