/*
 * Answers both questions of the probe from the system on each call and caches nothing. The route
 * address comes from binding a datagram socket, connecting it and reading back its local end; a
 * failed step gives nothing. The interface list is a filtered copy of what getifaddrs returns.
 * Both paths turn the system's address into octets the same way.
 */
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>

#include "platform/network/network_probe.h"
#include "src/utf8_text.h"

namespace tavrinel::platform {
namespace {

// 192.0.2.1 (TEST-NET-1) port 9 (discard): a destination that no real traffic uses.
constexpr std::uint32_t kProbeAddress = (192u << 24) | (0u << 16) | (2u << 8) | 1u;
constexpr std::uint16_t kProbePort = 9;

Ipv4Address octets(const in_addr& address) {
  Ipv4Address out;
  std::memcpy(out.data(), &address.s_addr, out.size());
  return out;
}

// Owns the descriptor, so each early return in route_address closes it. A copy would close the
// same descriptor twice, hence none is allowed.
class SocketGuard {
 public:
  explicit SocketGuard(int fd) : fd_(fd) {}
  ~SocketGuard() {
    if (fd_ >= 0) {
      ::close(fd_);
    }
  }
  SocketGuard(const SocketGuard&) = delete;
  SocketGuard& operator=(const SocketGuard&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

class SystemNetworkProbe final : public NetworkProbe {
 public:
  std::optional<Ipv4Address> route_address() override {
    const SocketGuard sock(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (sock.get() < 0) {
      return std::nullopt;
    }
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_addr.s_addr = htonl(INADDR_ANY);
    any.sin_port = 0;
    if (::bind(sock.get(), reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0) {
      return std::nullopt;
    }
    sockaddr_in probe{};
    probe.sin_family = AF_INET;
    probe.sin_addr.s_addr = htonl(kProbeAddress);
    probe.sin_port = htons(kProbePort);
    int connected;
    do {
      // On a datagram socket this only fixes the peer, which makes the system choose a route and
      // with it the source address that getsockname reads below. A call interrupted by a signal is
      // repeated.
      connected = ::connect(sock.get(), reinterpret_cast<const sockaddr*>(&probe), sizeof probe);
    } while (connected != 0 && errno == EINTR);
    if (connected != 0) {
      return std::nullopt;
    }
    sockaddr_storage local{};
    socklen_t length = sizeof local;
    if (::getsockname(sock.get(), reinterpret_cast<sockaddr*>(&local), &length) != 0 ||
        local.ss_family != AF_INET) {
      return std::nullopt;
    }
    const auto& in = reinterpret_cast<const sockaddr_in&>(local);
    if (in.sin_addr.s_addr == htonl(INADDR_ANY)) {
      return std::nullopt;
    }
    return octets(in.sin_addr);
  }

  std::vector<InterfaceEntry> ipv4_interfaces() override {
    std::vector<InterfaceEntry> entries;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) {
      return entries;
    }
    for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
      // The null test must come before the family test, which reads through the pointer.
      if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET ||
          entry->ifa_name == nullptr) {
        continue;
      }
      const auto& in = reinterpret_cast<const sockaddr_in&>(*entry->ifa_addr);
      entries.push_back({utf8_lossy(entry->ifa_name), octets(in.sin_addr)});
    }
    ::freeifaddrs(list);
    return entries;
  }
};

}  // namespace

NetworkProbe& system_network_probe() {
  // Built on the first call; the language makes that initialization happen once even when threads
  // race.
  static SystemNetworkProbe probe;
  return probe;
}

}  // namespace tavrinel::platform
