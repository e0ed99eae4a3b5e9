// The local address on a real network stack: a namespace of the test's own with dummy
// interfaces standing for Ethernet, a container bridge and a WireGuard tunnel.

#include <gtest/gtest.h>

#include <unistd.h>
#include <chrono>
#include <cstdlib>

#include "platform/network/network_probe.h"
#include "src/lan.h"
#include "tests/e2e/network_namespace.h"

namespace tavrinel {
namespace {

using namespace std::chrono_literals;
using test::NetworkNamespace;

class LanNamespaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0 && std::getenv("CI") == nullptr) {
      GTEST_SKIP() << "network namespaces need root";
    }
    auto made = NetworkNamespace::create();
    ASSERT_TRUE(made.ok()) << made.error().message;
    ns_ = std::move(made.value());
  }

  // An interface that carries one address and leads nowhere: a dummy interface, or, on a kernel
  // built without them, one end of a veth pair whose other end stays in the namespace without
  // an address.
  void dummy(const std::string& name, const std::string& address) {
    if (!ns_->ip({"link", "add", name, "type", "dummy"}).ok()) {
      const std::string peer = "p" + name;
      ASSERT_TRUE(ns_->ip({"link", "add", name, "type", "veth", "peer", "name", peer}).ok());
      ASSERT_TRUE(ns_->ip({"link", "set", peer, "up"}).ok());
    }
    ASSERT_TRUE(ns_->ip({"addr", "add", address, "dev", name}).ok());
    ASSERT_TRUE(ns_->ip({"link", "set", name, "up"}).ok());
  }

  // The cache's answer, asked from inside the namespace.
  std::string lan_ipv4() {
    std::string answer;
    const auto ran = ns_->run_inside([&] { answer = cache_.lan_ipv4(); });
    EXPECT_TRUE(ran.ok()) << ran.error().message;
    return answer;
  }

  std::unique_ptr<NetworkNamespace> ns_;
  rt::ManualClock clock_;
  LanAddressCache cache_{platform::system_network_probe(), clock_};
};

TEST_F(LanNamespaceTest, TunnelWithTheRouteLosesToTheEthernetAddress) {
  dummy("eth0", "192.168.50.20/24");
  dummy("docker0", "172.17.0.1/16");
  dummy("wg0", "10.8.0.2/24");
  ASSERT_TRUE(ns_->ip({"route", "add", "default", "dev", "wg0"}).ok());

  // What the system itself reports.
  std::optional<platform::Ipv4Address> route;
  std::vector<platform::InterfaceEntry> entries;
  ASSERT_TRUE(ns_->run_inside([&] {
                   route = platform::system_network_probe().route_address();
                   entries = platform::system_network_probe().ipv4_interfaces();
                 })
                  .ok());
  ASSERT_TRUE(route);
  EXPECT_EQ(ipv4_text(*route), "10.8.0.2");
  std::vector<std::string> listed;
  for (const auto& e : entries) {
    listed.push_back(e.name + " " + ipv4_text(e.address));
  }
  EXPECT_EQ(listed, (std::vector<std::string>{"lo 127.0.0.1", "eth0 192.168.50.20",
                                              "docker0 172.17.0.1", "wg0 10.8.0.2"}));

  EXPECT_EQ(lan_ipv4(), "192.168.50.20");

  // Only the tunnel is left: its private route address serves, once the cache has aged.
  ASSERT_TRUE(ns_->ip({"link", "del", "eth0"}).ok());
  EXPECT_EQ(lan_ipv4(), "192.168.50.20");
  clock_.advance(10s);
  EXPECT_EQ(lan_ipv4(), "10.8.0.2");

  // No route and no candidate.
  ASSERT_TRUE(ns_->ip({"link", "del", "wg0"}).ok());
  clock_.advance(10s);
  EXPECT_EQ(lan_ipv4(), "127.0.0.1");
}

TEST_F(LanNamespaceTest, RouteAddressWinsAmongCandidates) {
  dummy("eth0", "192.168.50.20/24");
  dummy("eth1", "10.20.0.7/24");
  ASSERT_TRUE(ns_->ip({"route", "add", "default", "dev", "eth1"}).ok());
  EXPECT_EQ(lan_ipv4(), "10.20.0.7");
}

TEST_F(LanNamespaceTest, OnlyLoopback) {
  EXPECT_EQ(lan_ipv4(), "127.0.0.1");
}

}  // namespace
}  // namespace tavrinel
