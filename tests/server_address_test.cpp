#include <gtest/gtest.h>

#include <boost/asio/ip/address_v4.hpp>

#include "src/server.h"

namespace tavrinel {
namespace {

struct PeerCase {
  // Must be a dotted IPv4 address, since make_address_v4 throws on anything else.
  const char* address;
  bool local;
};

// The private, loopback and link-local ranges reach the Wi-Fi check; their neighbours, shared
// address space, public, multicast and broadcast addresses are refused.
constexpr PeerCase kPeers[] = {
    {"10.1.2.3", true},         {"10.0.0.0", true},         {"10.255.255.255", true},
    {"127.0.0.1", true},        {"127.255.255.255", true},  {"172.16.0.1", true},
    {"172.16.0.0", true},       {"172.31.255.254", true},   {"172.31.255.255", true},
    {"192.168.1.20", true},     {"192.168.0.0", true},      {"192.168.255.255", true},
    {"169.254.10.10", true},    {"169.254.0.0", true},      {"169.254.255.255", true},
    {"9.255.255.255", false},   {"11.0.0.0", false},        {"126.255.255.255", false},
    {"128.0.0.0", false},       {"172.15.0.1", false},      {"172.15.255.255", false},
    {"172.32.0.1", false},      {"172.32.0.0", false},      {"192.167.1.1", false},
    {"192.169.0.0", false},     {"191.168.1.1", false},     {"169.253.1.1", false},
    {"169.255.0.0", false},     {"168.254.1.1", false},     {"100.64.0.1", false},
    {"100.127.255.254", false}, {"8.8.8.8", false},         {"0.0.0.0", false},
    {"224.0.0.251", false},     {"239.255.255.250", false}, {"255.255.255.255", false},
};

TEST(IsLocalAddress, FollowsThePeerRuleAtEveryRangeEdge) {
  for (const auto& peer : kPeers) {
    // EXPECT rather than ASSERT, so one wrong answer does not hide the rest, and each failure
    // prints its address.
    EXPECT_EQ(is_local_address(boost::asio::ip::make_address_v4(peer.address)), peer.local)
        << peer.address;
  }
}

}  // namespace
}  // namespace tavrinel
