// The local network address: which interfaces count, which address wins, and the 10 s cache.

#include <gtest/gtest.h>

#include <chrono>

#include "platform/network/fake_network_probe.h"
#include "src/lan.h"

namespace tavrinel {
namespace {

using namespace std::chrono_literals;

Ipv4Address ip(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  return {a, b, c, d};
}

// An entry counts only when both its address and its name pass. The first rows keep the good name
// en0 so that the address decides, the later ones keep the good address `home` so that the name
// decides.
TEST(IsLanInterface, Table) {
  const Ipv4Address home = ip(192, 168, 1, 20);
  struct Case {
    std::string name;
    Ipv4Address address;
    bool expected;
  };
  const Case cases[] = {
      // Private ranges, and their edges.
      {"en0", ip(10, 0, 0, 7), true},
      {"en0", ip(172, 16, 0, 1), true},
      {"en0", ip(172, 31, 255, 1), true},
      {"en0", ip(172, 15, 0, 1), false},
      {"en0", ip(172, 32, 0, 1), false},
      {"en0", ip(192, 168, 0, 1), true},
      {"en0", ip(192, 169, 0, 1), false},
      {"en0", ip(127, 0, 0, 1), false},
      {"en0", ip(169, 254, 3, 4), false},
      {"en0", ip(100, 64, 1, 2), false},
      {"en0", ip(203, 0, 113, 5), false},
      // Names.
      {"en0", home, true},
      {"en7", home, true},
      {"EN0", home, true},
      {"eth0", home, true},
      {"wlan0", home, true},
      {"wlp2s0", home, true},
      {"enp3s0", home, true},
      {"utun3", home, false},
      {"tun0", home, false},
      {"mytun0", home, true},  // "tun" is a prefix rule only
      {"tap1", home, false},
      {"bridge100", home, false},
      {"vmnet8", home, false},
      {"vboxnet0", home, false},
      {"docker0", home, false},
      {"veth1a2b", home, false},
      {"awdl0", home, false},
      {"llw0", home, false},
      {"anpi0", home, false},
      {"ppp0", home, false},
      {"ipsec0", home, false},
      {"feth1", home, false},
      {"vpn0", home, false},
      {"myvpn0", home, false},  // "vpn" anywhere
      {"my-VirtualBox-net", home, false},
      {"xDockerx", home, false},
      {"vEthernet (WSL)", home, false},
      {"Hyper-V", home, false},
      {"vmware1", home, false},
      {"tailscale0", home, false},
      {"zerotier1", home, false},
      {"wireguard", home, false},
      {"nordlynx", home, false},
      {"loopback0", home, false},
      // The Linux names of the same kinds.
      {"br-1f2e3d", home, false},
      {"virbr0", home, false},
      {"lxcbr0", home, false},
      {"lxdbr0", home, false},
      {"podman1", home, false},
      {"cni0", home, false},
      {"flannel.1", home, false},
      {"kube-ipvs0", home, false},
      {"vnet3", home, false},
      {"wg0", home, false},
      {"zt5u4y", home, false},
      {"", home, true},
      {"\xC3\x89N0", home, true},  // only ASCII letters are lowered
  };
  for (const auto& c : cases) {
    // EXPECT goes on after a failed row, so one run names every bad row. The address is printed
    // too, because a name may be empty or shared by several rows.
    EXPECT_EQ(is_lan_interface({c.name, c.address}), c.expected)
        << c.name << " " << ipv4_text(c.address);
  }
}

// The order of choice: the route's address if it is a candidate, else the first candidate in the
// order of the entries, else the route's address if it is private, else nothing.
TEST(ChooseLanAddress, Table) {
  const auto en0 = InterfaceEntry{"en0", ip(192, 168, 1, 20)};
  const auto en1 = InterfaceEntry{"en1", ip(10, 0, 0, 7)};
  const auto utun3 = InterfaceEntry{"utun3", ip(10, 8, 0, 2)};
  const auto lo0 = InterfaceEntry{"lo0", ip(127, 0, 0, 1)};
  struct Case {
    std::string what;
    std::optional<Ipv4Address> route;
    std::vector<InterfaceEntry> entries;
    std::string expected;
  };
  const Case cases[] = {
      {"only en0, also the route", en0.address, {lo0, en0}, "192.168.1.20"},
      {"VPN carries the route", utun3.address, {lo0, en0, utun3}, "192.168.1.20"},
      {"only the VPN, private route", utun3.address, {lo0, utun3}, "10.8.0.2"},
      {"route is the second candidate", en1.address, {en0, en1}, "10.0.0.7"},
      {"public route elsewhere", ip(203, 0, 113, 5), {en0}, "192.168.1.20"},
      {"no route: first candidate", std::nullopt, {lo0, en1, en0}, "10.0.0.7"},
      {"shared space only", ip(100, 64, 1, 2), {{"en0", ip(100, 64, 1, 2)}}, "127.0.0.1"},
      {"link-local only", ip(169, 254, 3, 4), {{"en0", ip(169, 254, 3, 4)}}, "127.0.0.1"},
      {"nothing at all", std::nullopt, {}, "127.0.0.1"},
      {"public route, no candidate", ip(203, 0, 113, 5), {lo0}, "127.0.0.1"},
      {"several addresses on one interface",
       ip(192, 168, 1, 21),
       {en0, {"en0", ip(192, 168, 1, 21)}},
       "192.168.1.21"},
  };
  for (const auto& c : cases) {
    const auto chosen = choose_lan_address(c.route, c.entries);
    EXPECT_EQ(chosen ? ipv4_text(*chosen) : std::string(kNoLanAddress), c.expected) << c.what;
  }
}

TEST(Ipv4Text, DottedDecimalWithoutLeadingZeros) {
  EXPECT_EQ(ipv4_text(ip(10, 0, 0, 7)), "10.0.0.7");
  EXPECT_EQ(ipv4_text(ip(255, 255, 255, 255)), "255.255.255.255");
  EXPECT_EQ(ipv4_text(ip(0, 0, 0, 0)), "0.0.0.0");
}

// A cached answer and a fresh one can look the same, so the tests also check probe_.walks(), which
// goes up by one for each computation.
class LanCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    probe_.set_route(ip(192, 168, 1, 20));
    probe_.set_interfaces({{"en0", ip(192, 168, 1, 20)}});
  }

  platform::FakeNetworkProbe probe_;
  rt::ManualClock clock_{std::chrono::steady_clock::time_point{} + 1000s};
  // Declared last because it is built from the probe and the clock: members are made in this order
  // and destroyed in reverse.
  LanAddressCache cache_{probe_, clock_};
};

TEST_F(LanCacheTest, ComputesOncePerTenSeconds) {
  EXPECT_EQ(cache_.lan_ipv4(), "192.168.1.20");
  EXPECT_EQ(probe_.walks(), 1);

  // The network changes, but 9.9 s after the computation the cached answer still serves.
  probe_.set_route(ip(10, 0, 0, 7));
  probe_.set_interfaces({{"en1", ip(10, 0, 0, 7)}});
  clock_.advance(9900ms);
  EXPECT_EQ(cache_.lan_ipv4(), "192.168.1.20");
  EXPECT_EQ(probe_.walks(), 1);

  // 10 s after it: computed again.
  clock_.advance(100ms);
  // The age is now exactly 10 s, which already counts as expired. It runs from the computation, so
  // the read at 9.9 s did not extend it.
  EXPECT_EQ(cache_.lan_ipv4(), "10.0.0.7");
  EXPECT_EQ(probe_.walks(), 2);

  // And again 10 s later, even when nothing changed.
  clock_.advance(10s);
  EXPECT_EQ(cache_.lan_ipv4(), "10.0.0.7");
  EXPECT_EQ(probe_.walks(), 3);
}

// Having no address is a result as well: the en0 added right after the first call stays unseen at
// 9 s and is found at 10 s, which makes two walks for three calls.
TEST_F(LanCacheTest, NoAddressIsCachedLikeAnAddress) {
  probe_.set_route(std::nullopt);
  probe_.set_interfaces({});
  EXPECT_EQ(cache_.lan_ipv4(), "127.0.0.1");
  probe_.set_interfaces({{"en0", ip(192, 168, 1, 20)}});
  clock_.advance(9s);
  EXPECT_EQ(cache_.lan_ipv4(), "127.0.0.1");
  clock_.advance(1s);
  EXPECT_EQ(cache_.lan_ipv4(), "192.168.1.20");
  EXPECT_EQ(probe_.walks(), 2);
}

// A clock that reads earlier on the second call than on the first, as a caller that read the
// clock before another caller refreshed the cache.
class BackwardClock : public rt::Clock {
 public:
  std::chrono::steady_clock::time_point now() const override {
    // The first read gives 100 s and every later one 50 s.
    return std::chrono::steady_clock::time_point{} + (calls_++ == 0 ? 100s : 50s);
  }
  std::optional<std::int64_t> unix_seconds() const override { return 0; }

 private:
  mutable int calls_ = 0;
};

// The second call sees an age of 50 - 100 = -50 s. A negative age must count as fresh: the stored
// result is newer than the caller's own instant, so a second walk would gain nothing.
TEST(LanCache, ACallerWithAnEarlierInstantTakesTheFreshResult) {
  platform::FakeNetworkProbe probe;
  probe.set_interfaces({{"en0", ip(192, 168, 1, 20)}});
  BackwardClock clock;
  LanAddressCache cache(probe, clock);
  EXPECT_EQ(cache.lan_ipv4(), "192.168.1.20");
  EXPECT_EQ(cache.lan_ipv4(), "192.168.1.20");
  EXPECT_EQ(probe.walks(), 1);
}

}  // namespace
}  // namespace tavrinel
