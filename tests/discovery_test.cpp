// The advertisement's record, its start-up step and the Wi-Fi switch, against a fake responder.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "platform/dns_sd/fake_dns_sd_responder.h"
#include "src/discovery.h"
#include "src/pairing.h"

namespace tavrinel {
namespace {

using platform::FakeDnsSdResponder;
using platform::IpAddress;

// These tests check how a computer name and an address text become an advertised service record,
// and how starting discovery and switching Wi-Fi drive a responder. The two table tests and the
// field test call the naming and record functions directly. The fixture tests go through
// start_discovery with a fake responder, whose shared log records calls and offered names and can
// be told to refuse registration. A test that injects a registration error sets it in the log
// before the step that should meet it.
TEST(DnsSdNames, Table) {
  const std::string lukasz = "\xC5\x81ukasz's MacBook";  // Łukasz's MacBook
  struct Case {
    std::string computer_name;
    std::string instance;
    std::string host_name;
  };
  std::string many_l;
  // Forty two-byte characters make 80 bytes. The instance name stops at 62, because byte 63 would
  // split the 32nd character. The host label has 40 dashes, one per character rather than per
  // byte, so it stays under its own limit of 54 (63 less the 9 of "-tavrinel").
  for (int i = 0; i < 40; ++i) {
    many_l += "\xC5\x81";
  }
  const Case cases[] = {
      {"Ana's Mac", "Ana's Mac", "Ana-s-Mac-tavrinel.local."},
      {lukasz, lukasz, "-ukasz-s-MacBook-tavrinel.local."},
      {"My  Mac", "My  Mac", "My--Mac-tavrinel.local."},  // nothing merged
      {"mac.local", "mac.local", "mac-local-tavrinel.local."},
      {"\xE5\xB1\xB1\xE7\x94\xB0", "\xE5\xB1\xB1\xE7\x94\xB0", "---tavrinel.local."},
      {"", "Computer", "Computer-tavrinel.local."},
      // Too long for one DNS label: cut at 63 bytes, never inside a character; the host label
      // leaves room for "-tavrinel".
      {std::string(70, 'a'), std::string(63, 'a'), std::string(54, 'a') + "-tavrinel.local."},
      {many_l, many_l.substr(0, 62), std::string(40, '-') + "-tavrinel.local."},
      {std::string(62, 'a') + "\xC5\x81", std::string(62, 'a'),
       std::string(54, 'a') + "-tavrinel.local."},
      {std::string(61, 'a') + "\xC5\x81", std::string(61, 'a') + "\xC5\x81",
       std::string(54, 'a') + "-tavrinel.local."},
      // Ill-formed UTF-8 is replaced, then cut.
      {"Mac\xFF", "Mac\xEF\xBF\xBD", "Mac--tavrinel.local."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(dns_sd_instance_name(c.computer_name), c.instance) << c.computer_name;
    // The table holds the complete host name, so the label is joined to the suffix before
    // comparing. A name of two non-ASCII characters gives "--", and with the suffix's own dash
    // that reads "---tavrinel.local.".
    EXPECT_EQ(dns_sd_host_label(c.computer_name) + std::string(kHostSuffix), c.host_name)
        << c.computer_name;
  }
}

// Only the first four bytes are set; the family and the remaining bytes keep their defaults, which
// the comparisons with parsed IPv4 addresses rely on.
IpAddress v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  IpAddress ip;
  ip.bytes[0] = a;
  ip.bytes[1] = b;
  ip.bytes[2] = c;
  ip.bytes[3] = d;
  return ip;
}

TEST(ServiceRecord, Fields) {
  const auto record = build_service_record("Ana's Mac", "192.168.1.20", 47821);
  // An ASSERT, because the lines below read through the result, which holds no record after an
  // error.
  ASSERT_TRUE(record.ok());
  EXPECT_EQ(record->service_type, "_tavrinel._tcp.local.");
  EXPECT_EQ(record->instance_name, "Ana's Mac");
  EXPECT_EQ(record->full_name(), "Ana's Mac._tavrinel._tcp.local.");
  EXPECT_EQ(record->host_name, "Ana-s-Mac-tavrinel.local.");
  EXPECT_EQ(record->addresses, std::vector<IpAddress>{v4(192, 168, 1, 20)});
  // Automatic addresses stay on even though an address was given: the given one adds to those of
  // the interfaces.
  EXPECT_TRUE(record->automatic_addresses);
  EXPECT_EQ(record->port, 47821);
  // The order of the TXT pairs is left open, so only their content is pinned.
  EXPECT_THAT(record->txt, ::testing::UnorderedElementsAre(platform::TxtPair{"os", "macos"},
                                                           platform::TxtPair{"v", "1"}));
}

TEST(ServiceRecord, AddressTextTable) {
  IpAddress v6;
  v6.family = IpAddress::Family::kV6;
  v6.bytes = {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  struct Case {
    std::string text;
    std::optional<std::vector<IpAddress>> addresses;  // nullopt: an error
  };
  const Case cases[] = {
      {"192.168.1.20", std::vector{v4(192, 168, 1, 20)}},
      {" 10.0.0.7 , 192.168.1.20 ", std::vector{v4(10, 0, 0, 7), v4(192, 168, 1, 20)}},
      {"10.0.0.7,fe80::1", std::vector{v4(10, 0, 0, 7), v6}},
      {"10.0.0.7,10.0.0.7", std::vector{v4(10, 0, 0, 7)}},
      // Loopback and unspecified addresses are left to the interface addresses.
      {"127.0.0.1", std::vector<IpAddress>{}},
      {"127.1.2.3, 0.0.0.0, ::1, ::, ::ffff:127.0.0.1", std::vector<IpAddress>{}},
      {"", std::vector<IpAddress>{}},
      {"  ", std::vector<IpAddress>{}},
      {"10.0.0.7,", std::nullopt},
      {"not an address", std::nullopt},
      {"192.168.1.256", std::nullopt},
      {"10.0.0.7;10.0.0.8", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto record = build_service_record("Mac", c.text, 47821);
    // A mismatch here ends the whole table, since the branches below read either the record or the
    // error and need to know which one is present.
    ASSERT_EQ(record.ok(), c.addresses.has_value()) << c.text;
    if (c.addresses) {
      // Vectors compare in order, so this also pins that addresses keep the order of the text and
      // that a repeated one appears once.
      EXPECT_EQ(record->addresses, *c.addresses) << c.text;
    } else {
      EXPECT_THAT(record.error().message, ::testing::StartsWith("invalid IP address"));
    }
  }
}

// Each test gets a new fixture, and with it an empty log, an empty error stream and its own state.
class DiscoveryTest : public ::testing::Test {
 protected:
  // Passing create_error makes the creation of the responder fail, a step before any registration.
  // The port is fixed, so expected records must be built with 47821 too.
  std::unique_ptr<Discovery> start(std::string_view name, std::string_view address,
                                   std::optional<std::string> create_error = std::nullopt) {
    return start_discovery(name, address, 47821, FakeDnsSdResponder::factory(log_, create_error),
                           err_);
  }
  // Returns a copy made under the log's lock, so the caller can compare it without holding the
  // lock.
  std::vector<std::string> calls() {
    std::lock_guard lock(log_->mutex);
    return log_->calls;
  }
  bool offered(const std::string& full_name) {
    std::lock_guard lock(log_->mutex);
    return log_->offered.count(full_name) == 1;
  }

  std::shared_ptr<FakeDnsSdResponder::Log> log_ = std::make_shared<FakeDnsSdResponder::Log>();
  std::ostringstream err_;
  // The save hook reports success without writing, so switching Wi-Fi in a test needs no real
  // device file.
  AppState state_{"/nonexistent/devices.json", {}, [] {
                    AppStateOptions o;
                    o.save = [](const std::filesystem::path&, std::span<const Device>) {
                      return true;
                    };
                    return o;
                  }()};
};

TEST_F(DiscoveryTest, StartRegistersTheRecordOnce) {
  const auto discovery = start("Ana's Mac", "192.168.1.20");
  ASSERT_NE(discovery, nullptr);
  EXPECT_EQ(calls(), std::vector<std::string>{"register Ana's Mac._tavrinel._tcp.local."});
  // Building the expected record from the same name, address and port shows that start-up passes
  // its arguments on unchanged.
  EXPECT_EQ(discovery->record(), *build_service_record("Ana's Mac", "192.168.1.20", 47821));
  EXPECT_EQ(err_.str(), "");
}

TEST_F(DiscoveryTest, WifiSwitchWithdrawsAndOffersAgain) {
  const auto discovery = start("Mac", "10.0.0.7");
  const std::string name = "Mac._tavrinel._tcp.local.";
  set_wifi(&state_, discovery.get(), false);
  EXPECT_FALSE(state_.wifi_enabled());
  EXPECT_FALSE(offered(name));
  // A second "off" withdraws a record that is no longer offered; nothing fails.
  set_wifi(&state_, discovery.get(), false);
  set_wifi(&state_, discovery.get(), true);
  EXPECT_TRUE(state_.wifi_enabled());
  EXPECT_TRUE(offered(name));
  // "On" while offered registers again.
  set_wifi(&state_, discovery.get(), true);
  // One call from the start, two for the two "off" and two for the two "on": each switch reaches
  // the responder, even when the state does not change.
  EXPECT_EQ(calls(), (std::vector<std::string>{"register " + name, "unregister " + name,
                                               "unregister " + name, "register " + name,
                                               "register " + name}));
  EXPECT_EQ(err_.str(), "");
}

TEST_F(DiscoveryTest, RegistrationFailuresOfTheSwitchArePassedOver) {
  const auto discovery = start("Mac", "10.0.0.7");
  {
    // The error is set after the start, so the first registration succeeds and only the one made
    // by switching on again is refused.
    std::lock_guard lock(log_->mutex);
    log_->register_error = "refused";
  }
  set_wifi(&state_, discovery.get(), false);
  set_wifi(&state_, discovery.get(), true);
  // The stored setting follows the user's choice, not the outcome of the registration.
  EXPECT_TRUE(state_.wifi_enabled());
  EXPECT_EQ(err_.str(), "");
}

TEST_F(DiscoveryTest, StartFailuresGiveOneLineAndNoDiscovery) {
  EXPECT_EQ(start("Mac", "10.0.0.7", "Daemon not running"), nullptr);
  EXPECT_EQ(err_.str(), "network discovery unavailable: Daemon not running\n");

  // Emptied between the cases so that each comparison sees just the line of its own failure.
  err_.str("");
  EXPECT_EQ(start("Mac", "10.0.0.x"), nullptr);
  EXPECT_EQ(err_.str(), "network discovery unavailable: invalid IP address \"10.0.0.x\"\n");
  // Covers both failures so far: neither a missing responder nor a bad address gets as far as
  // registering.
  EXPECT_TRUE(calls().empty());

  err_.str("");
  {
    std::lock_guard lock(log_->mutex);
    // Set last, because the error stays in the log and would affect every later start in this
    // test.
    log_->register_error = "Local name collision";
  }
  EXPECT_EQ(start("Mac", "10.0.0.7"), nullptr);
  EXPECT_EQ(err_.str(), "network discovery unavailable: Local name collision\n");
}

TEST_F(DiscoveryTest, WithoutDiscoveryTheSwitchIsOnlyStored) {
  set_wifi(&state_, nullptr, false);
  EXPECT_FALSE(state_.wifi_enabled());
  set_wifi(&state_, nullptr, true);
  EXPECT_TRUE(state_.wifi_enabled());
  // Before the pairing state exists nothing happens at all.
  const auto discovery = start("Mac", "10.0.0.7");
  set_wifi(nullptr, discovery.get(), false);
  // The single call is the registration made by the start; with no state, the switch withdraws
  // nothing although a discovery was passed.
  EXPECT_EQ(calls().size(), 1u);
}

}  // namespace
}  // namespace tavrinel
