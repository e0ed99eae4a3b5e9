// End to end over the simulated radio: the test phone pairs through a simulated central and
// the real session code, connects on a link of its own, and sends commands; moves glide.

#include <gtest/gtest.h>

#include "src/input_command.h"
#include "tests/ble_rig.h"

namespace tavrinel::test {
namespace {

Result<nlohmann::json> open_next(TestPhone& phone, BlePhoneLink& link) {
  const auto text = link.receive();
  if (!text) {
    return make_error("no message came");
  }
  return phone.open(*text);
}

TEST(BleEndToEnd, ThePhonePairsConnectsAndCommandsOverTheRadio) {
  BleRig rig("Ana's Mac");
  rig.start_ready();
  TestPhone phone("Ana's phone");

  // Pairing on one link.
  BlePhoneLink pairing = rig.phone(kPhoneA, 0x11111111);
  pairing.send(phone.pake1(rig.harness.state->current_code()));
  const auto pake2 = pairing.receive();
  ASSERT_TRUE(pake2);
  ASSERT_TRUE(phone.read_pake2(*pake2).ok());
  pairing.send(phone.pake3());
  const auto waiting = pairing.receive();
  ASSERT_TRUE(waiting);
  ASSERT_TRUE(phone.read_waiting(*waiting).ok());
  const auto pending = rig.harness.pending_id();
  ASSERT_TRUE(pending);
  rig.harness.state->answer_pending(*pending, true);
  const auto paired_text = pairing.receive();
  ASSERT_TRUE(paired_text);
  const auto paired = phone.read_paired(*paired_text);
  ASSERT_TRUE(paired.ok()) << paired.error().message;
  EXPECT_EQ(paired->name, "Ana's Mac");
  EXPECT_EQ(rig.harness.state->status().devices.size(), 1u);

  // A session on a second link of the same phone.
  BlePhoneLink session = rig.phone(kPhoneA, 0x22222222);
  session.send(phone.hello());
  const auto ack = session.receive();
  ASSERT_TRUE(ack);
  ASSERT_TRUE(phone.read_hello_ack(*ack).ok());
  for (const char* tag : {"welcome", "now"}) {
    const auto inner = open_next(phone, session);
    ASSERT_TRUE(inner.ok()) << inner.error().message;
    EXPECT_EQ(inner->value("t", ""), tag);
  }

  // A move becomes a glide on Bluetooth LE; a ping is answered.
  session.send(phone.command({{"t", "move"}, {"dx", 12}, {"dy", -5}}));
  session.send(phone.command({{"t", "ping"}}));
  const auto pong = open_next(phone, session);
  ASSERT_TRUE(pong.ok()) << pong.error().message;
  EXPECT_EQ(*pong, nlohmann::json({{"t", "pong"}}));
  const auto moved = rig.harness.input.receive_blocking_for(kBlePatience);
  ASSERT_TRUE(moved);
  const InputEvent glide{InputEvent::Glide{kBluetoothGlideMs, 12, -5}};
  EXPECT_EQ(*moved, glide);

  // Text with characters of several bytes, long enough for several fragments each way.
  const std::string typed = std::string(300, 'a') + "ß→😀";
  session.send(phone.command({{"t", "text"}, {"s", typed}}), 100);
  session.send(phone.command({{"t", "ping"}}));
  ASSERT_TRUE(open_next(phone, session).ok());
  const auto text_event = rig.harness.input.receive_blocking_for(kBlePatience);
  ASSERT_TRUE(text_event);
  EXPECT_EQ(*text_event, InputEvent{InputEvent::Text{typed}});

  // Every notification stayed within 160 bytes, and the pairing link's were its own.
  for (const auto& value : rig.centrals[kPhoneA]->notifications()) {
    EXPECT_LE(value.size(), 160u);
    const auto id = BlePhoneLink::link_of(value);
    EXPECT_TRUE(id == 0x11111111 || id == 0x22222222);
  }
  EXPECT_TRUE(rig.has_line("[ble] phone a1a2a3a4 started link 22222222"));
}

}  // namespace
}  // namespace tavrinel::test
