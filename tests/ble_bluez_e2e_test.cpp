// End to end through BlueZ: the Bluetooth LE service on the BlueZ layer against the double of
// org.bluez on a private bus; the double's central reads the info, subscribes, and the test
// phone pairs, connects and commands through real sessions.

#include <gtest/gtest.h>

#include "platform/corebluetooth/bluez_bluetooth.h"
#include "src/input_command.h"
#include "tests/ble_rig.h"
#include "tests/platform/bluez_double_bus.h"

namespace tavrinel::test {
namespace {

// The double's central, speaking the phone's side of the framing on one link.
class BluezPhoneLink {
 public:
  BluezPhoneLink(BluezDouble& bluez, std::uint32_t link_id) : bluez_(bluez), id_(link_id) {}

  void send(std::string_view text, std::size_t fragment = 180) {
    do {
      const std::size_t length = std::min(fragment, text.size());
      BleBytes value{static_cast<std::uint8_t>(length == text.size() ? 1 : 0)};
      for (int shift = 0; shift < 32; shift += 8) {
        value.push_back(static_cast<std::uint8_t>(id_ >> shift));
      }
      value.insert(value.end(), text.begin(), text.begin() + static_cast<std::ptrdiff_t>(length));
      EXPECT_EQ(bluez_.write(std::string(kBleWriteUuid).c_str(), value), "ok");
      text.remove_prefix(length);
    } while (!text.empty());
  }

  std::optional<std::string> receive() {
    std::string joined;
    for (;;) {
      const auto value = bluez_.notification();
      if (!value) {
        return std::nullopt;
      }
      EXPECT_GE(value->size(), 6u);
      EXPECT_LE(value->size(), 160u);
      EXPECT_EQ(BlePhoneLink::link_of(*value), id_);
      joined.append(value->begin() + 5, value->end());
      if ((*value)[0] == 1) {
        return joined;
      }
    }
  }

 private:
  BluezDouble& bluez_;
  std::uint32_t id_;
};

TEST(BleBluezEndToEnd, ThePhonePairsAndCommandsThroughBlueZ) {
  BluezDouble bluez;
  if (!bluez.ready()) {
    SKIP_OR_FAIL(bluez.why_not());
  }
  const platform::cb::BluezConnection connection = platform::cb::connect_bluez();
  ASSERT_TRUE(connection.system) << connection.reason;
  BleRig rig("Léa's computer", vesselink::Host::kConfirmationLimit, connection.system);
  rig.timings = BleTimings{};
  rig.start_ready();
  EXPECT_TRUE(rig.wait_status(BleStatus::kOn));
  const auto registered = bluez.registrations();
  ASSERT_EQ(registered["advertisements"].size(), 1u) << registered.dump();

  const auto [result, info] = bluez.read(std::string(kBleInfoUuid).c_str(), 0);
  EXPECT_EQ(result, "ok");
  EXPECT_EQ(std::string(info.begin(), info.end()),
            R"({"name":"Léa's computer","os":"macos","v":2})");

  bluez.done(bluez.call(
      "Subscribe", g_variant_new("(ss)", std::string(kBleNotifyUuid).c_str(), kDevice), "(q)"));
  const std::string central = platform::cb::central_identifier(kDevice);
  ASSERT_TRUE(rig.wait_line("[ble] phone " + short_central_id(central) + " subscribed"));

  TestPhone phone("Léa's phone");
  BluezPhoneLink link(bluez, 0xC0FFEE01);
  link.send(phone.pake1(rig.harness.state->current_code()));
  const auto pake2 = link.receive();
  ASSERT_TRUE(pake2);
  ASSERT_TRUE(phone.read_pake2(*pake2).ok());
  link.send(phone.pake3());
  const auto waiting = link.receive();
  ASSERT_TRUE(waiting);
  ASSERT_TRUE(phone.read_waiting(*waiting).ok());
  ASSERT_TRUE(eventually([&] { return rig.harness.pending_id().has_value(); }));
  rig.harness.state->answer_pending(*rig.harness.pending_id(), true);
  const auto paired_text = link.receive();
  ASSERT_TRUE(paired_text);
  ASSERT_TRUE(phone.read_paired(*paired_text).ok());

  link.send(phone.hello());
  const auto ack = link.receive();
  ASSERT_TRUE(ack);
  ASSERT_TRUE(phone.read_hello_ack(*ack).ok());
  for (const char* tag : {"welcome", "now"}) {
    const auto text = link.receive();
    ASSERT_TRUE(text);
    const auto inner = phone.open(*text);
    ASSERT_TRUE(inner.ok()) << inner.error().message;
    EXPECT_EQ(inner->value("t", ""), tag);
  }

  link.send(phone.command({{"t", "move"}, {"dx", -7}, {"dy", 9}}));
  link.send(phone.command({{"t", "ping"}}));
  const auto pong = link.receive();
  ASSERT_TRUE(pong);
  const auto opened = phone.open(*pong);
  ASSERT_TRUE(opened.ok()) << opened.error().message;
  EXPECT_EQ(*opened, nlohmann::json({{"t", "pong"}}));
  const auto moved = rig.harness.input.receive_blocking_for(kBlePatience);
  ASSERT_TRUE(moved);
  const InputEvent glide{InputEvent::Glide{kBluetoothGlideMs, -7, 9}};
  EXPECT_EQ(*moved, glide);
  EXPECT_TRUE(rig.has_line("[ble] phone " + short_central_id(central) + " started link c0ffee01"));

  // The adapter powering off is seen as the radio going off.
  bluez.done(bluez.call("SetPowered", g_variant_new("(b)", FALSE), nullptr));
  EXPECT_TRUE(rig.wait_line("[ble] radio off"));
  EXPECT_TRUE(rig.wait_status(BleStatus::kOff));
}

}  // namespace
}  // namespace tavrinel::test
