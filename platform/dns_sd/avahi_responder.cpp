// The DNS-SD responder on the Avahi daemon. Avahi's threaded poll is the responder's own thread,
// and every call of Avahi's client library happens there: those calls wait for the daemon over
// D-Bus, for as long as 25 s each when it stalls, so no caller's thread may make them. Callers
// only queue a request and wake the thread. The client itself is made there too; start-up waits
// for it a short while at most.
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
#include <avahi-common/domain.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/strlst.h>
#include <avahi-common/thread-watch.h>
#include <avahi-common/timeval.h>
#include <ifaddrs.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <variant>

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
// The longest start-up waits for the daemon's first answer. A daemon that has not answered by
// then is taken as there; the records follow once it answers.
constexpr std::chrono::seconds kStartLimit{2};
// After a failed publication (a call that ran out of time while the daemon stalled), the pause
// before the records are offered again.
constexpr int kRetrySeconds = 5;

// The record's names as the daemon will check them, checked here so that a record it would
// refuse is refused at once.
Result<void> check_names(const ServiceRecord& record) {
  const auto [type, domain] = split_service_type(record.service_type);
  if (!avahi_is_valid_service_name(record.instance_name.c_str())) {
    return make_error(avahi_text(AVAHI_ERR_INVALID_SERVICE_NAME));
  }
  if (!avahi_is_valid_service_type_strict(type.c_str())) {
    return make_error(avahi_text(AVAHI_ERR_INVALID_SERVICE_TYPE));
  }
  if (!domain.empty() && !avahi_is_valid_domain_name(domain.c_str())) {
    return make_error(avahi_text(AVAHI_ERR_INVALID_DOMAIN_NAME));
  }
  if (!avahi_is_valid_fqdn(without_trailing_dot(record.host_name).c_str())) {
    return make_error(avahi_text(AVAHI_ERR_INVALID_HOST_NAME));
  }
  return {};
}

struct RegisterRequest {
  ServiceRecord record;
};
struct UnregisterRequest {
  std::string full_name;
};
using Request = std::variant<RegisterRequest, UnregisterRequest>;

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
      // Joins the thread, once the call it may be waiting in has ended.
      avahi_threaded_poll_stop(poll_);
      const AvahiPoll* api = avahi_threaded_poll_get(poll_);
      for (AvahiWatch* watch : {wake_watch_, netlink_watch_}) {
        if (watch != nullptr) {
          api->watch_free(watch);
        }
      }
      for (AvahiTimeout* timeout : {begin_, retry_}) {
        if (timeout != nullptr) {
          api->timeout_free(timeout);
        }
      }
    }
    for (int fd : {wake_, netlink_}) {
      if (fd >= 0) {
        ::close(fd);
      }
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
    wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (poll_ == nullptr || wake_ < 0) {
      return make_error(avahi_text(AVAHI_ERR_NO_MEMORY));
    }
    const AvahiPoll* api = avahi_threaded_poll_get(poll_);
    wake_watch_ = api->watch_new(api, wake_, AVAHI_WATCH_IN, on_wake, this);
    const timeval now{};
    begin_ = api->timeout_new(api, &now, on_begin, this);
    retry_ = api->timeout_new(api, nullptr, on_retry, this);
    if (wake_watch_ == nullptr || begin_ == nullptr || retry_ == nullptr) {
      return make_error(avahi_text(AVAHI_ERR_NO_MEMORY));
    }
    open_netlink();
    if (avahi_threaded_poll_start(poll_) < 0) {
      return make_error("cannot start the responder thread");
    }
    std::unique_lock lock(mutex_);
    started_.wait_for(lock, kStartLimit, [this] { return client_answered_; });
    waiting_for_start_ = false;
    if (client_answered_ && start_error_ != 0) {
      return make_error(avahi_text(start_error_));
    }
    return {};
  }

  Result<void> register_record(const ServiceRecord& record) override {
    if (auto names = check_names(record); !names) {
      return names;
    }
    queue(RegisterRequest{record});
    return {};
  }

  void unregister(std::string_view full_name) override {
    queue(UnregisterRequest{std::string(full_name)});
  }

 private:
  void queue(Request request) {
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(std::move(request));
    }
    const std::uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
  }

  // Everything below runs on the responder's thread (or in the destructor, once it has ended).

  // Makes the client. Against a daemon that does not answer this waits, which only this thread
  // may do; start-up has stopped waiting by then, and the client made afterwards waits for the
  // daemon instead of failing.
  static void on_begin(AvahiTimeout*, void* data) {
    auto* self = static_cast<AvahiResponder*>(data);
    const AvahiPoll* api = avahi_threaded_poll_get(self->poll_);
    api->timeout_update(self->begin_, nullptr);
    bool first = false;
    {
      std::lock_guard lock(self->mutex_);
      first = !self->client_answered_;
    }
    int error = 0;
    AvahiClient* client = avahi_client_new(api, first ? AvahiClientFlags(0) : AVAHI_CLIENT_NO_FAIL,
                                           on_client, self, &error);
    bool given_up = false;
    if (first) {
      std::lock_guard lock(self->mutex_);
      given_up = !self->waiting_for_start_;
      self->client_answered_ = true;
      self->start_error_ = client == nullptr ? error : 0;
      self->started_.notify_all();
    }
    self->client_ = client;
    if (client == nullptr && (!first || given_up)) {
      // Start-up went on without waiting for this answer: keep trying.
      self->begin_later();
    }
  }

  void begin_later() {
    timeval when{};
    avahi_elapse_time(&when, kRetrySeconds * 1000, 0);
    avahi_threaded_poll_get(poll_)->timeout_update(begin_, &when);
  }

  static void on_wake(AvahiWatch*, int fd, AvahiWatchEvent, void* data) {
    auto* self = static_cast<AvahiResponder*>(data);
    std::uint64_t count = 0;
    (void)!::read(fd, &count, sizeof count);
    std::deque<Request> requests;
    {
      std::lock_guard lock(self->mutex_);
      requests.swap(self->requests_);
    }
    for (auto& request : requests) {
      if (auto* add = std::get_if<RegisterRequest>(&request)) {
        self->add(add->record);
      } else {
        self->remove(std::get<UnregisterRequest>(request).full_name);
      }
    }
  }

  void add(const ServiceRecord& record) {
    auto [it, made] = registrations_.try_emplace(record.full_name());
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
    if (reg.service_group == nullptr && running() && !publish(reg)) {
      withdraw(reg);
      retry_later();
    }
  }

  void remove(const std::string& full_name) {
    if (auto it = registrations_.find(full_name); it != registrations_.end()) {
      withdraw(it->second);
      registrations_.erase(it);
    }
  }

  bool running() const {
    return client_ != nullptr && avahi_client_get_state(client_) == AVAHI_CLIENT_S_RUNNING;
  }

  void retry_later() {
    timeval when{};
    avahi_elapse_time(&when, kRetrySeconds * 1000, 0);
    avahi_threaded_poll_get(poll_)->timeout_update(retry_, &when);
  }

  static void on_retry(AvahiTimeout* timeout, void* data) {
    auto* self = static_cast<AvahiResponder*>(data);
    avahi_threaded_poll_get(self->poll_)->timeout_update(timeout, nullptr);
    if (self->running()) {
      self->publish_all();
    }
  }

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
        if (!publish(reg)) {
          withdraw(reg);
          retry_later();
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
          if (self->client_ == nullptr) {
            self->begin_later();
          }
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
    netlink_watch_ = avahi_threaded_poll_get(poll_)->watch_new(
        avahi_threaded_poll_get(poll_), netlink_, AVAHI_WATCH_IN, on_netlink, this);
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
          self->retry_later();
        }
      }
    }
  }

  AvahiThreadedPoll* poll_ = nullptr;
  AvahiClient* client_ = nullptr;
  int netlink_ = -1;
  AvahiWatch* netlink_watch_ = nullptr;
  int wake_ = -1;  // written by callers with a request queued
  AvahiWatch* wake_watch_ = nullptr;
  AvahiTimeout* begin_ = nullptr;  // makes the client
  AvahiTimeout* retry_ = nullptr;  // offers the records again after a failure

  std::mutex mutex_;  // guards what follows; never held across a call of Avahi's
  std::condition_variable started_;
  bool waiting_for_start_ = true;
  bool client_answered_ = false;
  int start_error_ = 0;
  std::deque<Request> requests_;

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
