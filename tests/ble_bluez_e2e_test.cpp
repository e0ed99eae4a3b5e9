// End to end through BlueZ: the Bluetooth LE service on the BlueZ layer against the double of
// org.bluez on a private bus; the double's central reads the info, subscribes, and the test
// phone pairs, connects and commands through real sessions. Then BlueZ as it really behaves:
// the daemon restarts and the adapter goes and comes back, forgetting the registrations; an
// adapter that comes after the start, a second adapter, adapters switched off and on, a system
// bus that restarts, registrations refused; two phones share one notify socket and one of them
// leaves; a notify socket that nobody reads fills up while a phone writes; and nothing of BlueZ
// is touched while Bluetooth is off.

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
  BluezPhoneLink(BluezDouble& bluez, std::uint32_t link_id, const char* device = kDevice)
      : bluez_(bluez), id_(link_id), device_(device) {}

  void send(std::string_view text, std::size_t fragment = 180) {
    do {
      const std::size_t length = std::min(fragment, text.size());
      BleBytes value{static_cast<std::uint8_t>(length == text.size() ? 1 : 0)};
      for (int shift = 0; shift < 32; shift += 8) {
        value.push_back(static_cast<std::uint8_t>(id_ >> shift));
      }
      value.insert(value.end(), text.begin(), text.begin() + static_cast<std::ptrdiff_t>(length));
      EXPECT_EQ(bluez_.write(std::string(kBleWriteUuid).c_str(), value, 0, device_), "ok");
      text.remove_prefix(length);
    } while (!text.empty());
  }

  // The next whole message of this link; the notifications of other links, which every
  // subscribed phone receives, are passed over.
  std::optional<std::string> receive() {
    std::string joined;
    for (;;) {
      const auto value = bluez_.notification(5000, device_);
      if (!value) {
        return std::nullopt;
      }
      EXPECT_GE(value->size(), 6u);
      EXPECT_LE(value->size(), 160u);
      if (BlePhoneLink::link_of(*value) != id_) {
        continue;
      }
      ++notifications_;
      joined.append(value->begin() + 5, value->end());
      if ((*value)[0] == 1) {
        return joined;
      }
    }
  }

  int notifications() const { return notifications_; }

 private:
  BluezDouble& bluez_;
  std::uint32_t id_;
  const char* device_;
  int notifications_ = 0;
};

TEST(BleBluezEndToEnd, ThePhonePairsAndCommandsThroughBlueZ) {
  BluezDouble bluez;
  if (!bluez.ready()) {
    SKIP_UNLESS_CI(bluez.why_not());
  }
  BleRig rig("Léa's computer", vesselink::Host::kConfirmationLimit, platform::cb::connect_bluez());
  rig.timings = BleTimings{};
  rig.start_ready();
  EXPECT_TRUE(rig.wait_status(BleStatus::kOn));
  const auto registered = bluez.registrations();
  ASSERT_EQ(registered["advertisements"].size(), 1u) << registered.dump();

  const auto [result, info] = bluez.read(std::string(kBleInfoUuid).c_str(), 0);
  EXPECT_EQ(result, "ok");
  EXPECT_EQ(std::string(info.begin(), info.end()),
            R"({"name":"Léa's computer","os":"macos","v":2})");

  bluez.subscribe(std::string(kBleNotifyUuid).c_str(), kDevice);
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

// A text of `size` bytes whose every byte tells its place.
std::string big_text(std::size_t size) {
  std::string text(size, ' ');
  for (std::size_t i = 0; i < size; ++i) {
    text[i] = static_cast<char>('a' + i % 26);
  }
  return text;
}

// Sessions that answer "re:" and the text, or, to "big:N", a text of N bytes.
std::shared_ptr<FakeSessions> answering_sessions() {
  auto sessions = std::make_shared<FakeSessions>();
  sessions->reply = [](const std::string& text) {
    if (text.rfind("big:", 0) == 0) {
      return std::vector<std::string>{big_text(std::stoul(text.substr(4)))};
    }
    return std::vector<std::string>{"re:" + text};
  };
  return sessions;
}

// How the double starts, and whether the service takes the process's own system.
struct BluezSetting {
  // As the double takes them: names, "name:off", "-" for none; hci0 when empty.
  std::vector<std::string> adapters;
  bool refuse = false;
  bool start_double = true;
  bool process_system = false;
};

// The service on the BlueZ layer against the double, with answering sessions.
struct BluezRig {
  explicit BluezRig(std::chrono::milliseconds operation_limit = 1000ms, BluezSetting setting = {})
      : bluez(setting.refuse, setting.start_double, setting.adapters) {
    if (!bluez.ready()) {
      return;
    }
    if (setting.process_system) {
      rig.emplace("Mac");
      rig->process_host = true;
    } else {
      rig.emplace("Mac", vesselink::Host::kConfirmationLimit, platform::cb::connect_bluez());
    }
    rig->timings.operation_limit = operation_limit;
  }

  explicit BluezRig(BluezSetting setting) : BluezRig(1000ms, std::move(setting)) {}

  // A phone that connects and subscribes to the notify characteristic.
  void phone_arrives(const char* device) {
    bluez.connect(device);
    bluez.subscribe(std::string(kBleNotifyUuid).c_str(), device);
  }

  // The registrations BlueZ holds now, all on `adapter` when one is named.
  bool registered(std::size_t applications, std::size_t advertisements,
                  const std::string& adapter = {}) {
    return eventually([&] {
      const auto now = bluez.registrations();
      if (now["applications"].size() != applications ||
          now["advertisements"].size() != advertisements) {
        return false;
      }
      for (const char* kind : {"applications", "advertisements"}) {
        for (const auto& item : now[kind]) {
          if (!adapter.empty() && item["adapter"] != adapter) {
            return false;
          }
        }
      }
      return true;
    });
  }

  // A phone arrives and is answered through a new link.
  void phone_is_answered(std::uint32_t link_id, const char* device = kDevice) {
    phone_arrives(device);
    BluezPhoneLink link(bluez, link_id, device);
    link.send("hi");
    EXPECT_EQ(link.receive(), "re:hi") << rig->joined_log();
  }

  // Waits until the notify socket holds as many whole chunks as it can.
  bool socket_full() {
    return eventually([&] {
      const auto [waiting, full] = bluez.backlog();
      return waiting == full;
    });
  }

  BluezDouble bluez;
  std::optional<BleRig> rig;
};

#define START_BLUEZ_RIG(setup)               \
  if (!(setup).bluez.ready()) {              \
    SKIP_UNLESS_CI((setup).bluez.why_not()); \
  }                                          \
  ASSERT_TRUE((setup).rig)

TEST(BleBluez, TheServiceComesBackWhenTheDaemonRestartsOrTheAdapterReturns) {
  struct Case {
    const char* name;
    std::function<void(BluezRig&)> away_and_back;
  };
  const Case cases[] = {
      {"daemon restarts", [](BluezRig& r) { ASSERT_TRUE(r.bluez.restart()); }},
      {"adapter removed and added",
       [](BluezRig& r) {
         r.bluez.done(r.bluez.call("RemoveAdapter", nullptr, nullptr));
         ASSERT_TRUE(r.rig->wait_status(BleStatus::kOff)) << r.rig->joined_log();
         r.bluez.done(r.bluez.call("AddAdapter", nullptr, nullptr));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BluezRig r;
    START_BLUEZ_RIG(r);
    auto sessions = answering_sessions();
    r.rig->start_ready(sessions);
    r.phone_arrives(kDevice);
    BluezPhoneLink before(r.bluez, 0x0B0B0001);
    before.send("hello");
    ASSERT_EQ(before.receive(), "re:hello");

    c.away_and_back(r);
    // BlueZ forgot everything; the helper registers its application and advertisement again,
    // without a restart of the helper.
    EXPECT_TRUE(r.registered(1, 1)) << r.bluez.registrations().dump() << r.rig->joined_log();
    EXPECT_TRUE(r.rig->wait_status(BleStatus::kOn)) << r.rig->joined_log();
    r.phone_arrives(kDevice);
    BluezPhoneLink after(r.bluez, 0x0B0B0002);
    after.send("again");
    EXPECT_EQ(after.receive(), "re:again");
  }
}

TEST(BleBluez, AnAdvertisementBlueZReleasesIsStartedAgain) {
  BluezRig r;
  START_BLUEZ_RIG(r);
  r.rig->start_ready(answering_sessions());
  ASSERT_TRUE(r.registered(1, 1));
  r.bluez.done(r.bluez.call("DropAdvertisements", nullptr, nullptr));
  EXPECT_TRUE(r.rig->wait_line("[ble] advertising stopped"));
  EXPECT_TRUE(r.registered(1, 1)) << r.bluez.registrations().dump();
  EXPECT_EQ(r.rig->harness.state->ble_status(), BleStatus::kOn);
}

TEST(BleBluez, APhoneThatLeavesLosesItsLinksAndTheOtherKeepsHis) {
  // BlueZ acquires the notify socket for the first phone that subscribes only; either phone
  // may be the one that leaves.
  for (const bool first_leaves : {true, false}) {
    SCOPED_TRACE(first_leaves ? "the first phone leaves" : "the second phone leaves");
    BluezRig r;
    START_BLUEZ_RIG(r);
    auto sessions = answering_sessions();
    r.rig->start_ready(sessions);
    r.phone_arrives(kDevice);
    r.phone_arrives(kOtherDevice);
    BluezPhoneLink first(r.bluez, 0xA0000001, kDevice);
    BluezPhoneLink second(r.bluez, 0xB0000002, kOtherDevice);
    first.send("one");
    ASSERT_EQ(first.receive(), "re:one");
    second.send("two");
    ASSERT_EQ(second.receive(), "re:two");

    const char* leaving = first_leaves ? kDevice : kOtherDevice;
    BluezPhoneLink& staying = first_leaves ? second : first;
    r.bluez.disconnect(leaving);
    const std::string left =
        "[ble] phone " + short_central_id(platform::cb::central_identifier(leaving)) + " left";
    EXPECT_TRUE(r.rig->wait_line(left)) << r.rig->joined_log();
    EXPECT_TRUE(eventually([&] { return sessions->count_ended() == 1; }));
    // The other phone's link goes on, in the same session.
    staying.send("still");
    EXPECT_EQ(staying.receive(), "re:still");
    EXPECT_EQ(sessions->count_started(), 2);
    EXPECT_EQ(sessions->count_ended(), 1);
    EXPECT_EQ(r.rig->count_lines(left), 1);
  }
}

TEST(BleBluez, AWriteWhileANotificationWaitsForRoomIsAnswered) {
  // The limits of the helper itself: the write must not wait for them.
  BluezRig r(BleTimings{}.operation_limit);
  START_BLUEZ_RIG(r);
  auto sessions = answering_sessions();
  r.rig->start_ready(sessions);
  r.phone_arrives(kDevice);
  BluezPhoneLink link(r.bluez, 7);
  const std::size_t size = 400 * kBleChunkSize;
  link.send("big:" + std::to_string(size));
  // The phone reads nothing for a while: the socket fills and the next chunk waits for room.
  ASSERT_TRUE(r.socket_full()) << r.rig->joined_log();

  link.send("second");
  const auto reply = link.receive();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->size(), size);
  EXPECT_TRUE(*reply == big_text(size));
  EXPECT_EQ(link.notifications(), 400);
  EXPECT_EQ(link.receive(), "re:second");
  EXPECT_EQ(sessions->texts(), (std::vector<std::string>{"big:" + std::to_string(size), "second"}));
  for (const auto& line : r.rig->lines()) {
    EXPECT_EQ(line.find("closing"), std::string::npos) << line;
    EXPECT_EQ(line.find("timed out"), std::string::npos) << line;
  }
}

TEST(BleBluez, RoomAfterTheLimitSendsNoChunk) {
  BluezRig r;
  START_BLUEZ_RIG(r);
  r.rig->start_ready(answering_sessions());
  r.phone_arrives(kDevice);
  BluezPhoneLink link(r.bluez, 9);
  link.send("big:" + std::to_string(400 * kBleChunkSize));
  ASSERT_TRUE(r.socket_full()) << r.bluez.backlog().first << " of " << r.bluez.backlog().second
                               << "\n"
                               << r.rig->joined_log();
  ASSERT_TRUE(r.rig->wait_line("[ble] link 00000009: notify failed, closing"))
      << r.rig->joined_log();
  // The phone reads again: what was in the socket, and nothing after it.
  const auto full = r.bluez.backlog().second;
  std::uint32_t received = 0;
  while (received < full) {
    const auto value = r.bluez.notification(2000);
    ASSERT_TRUE(value);
    received += static_cast<std::uint32_t>(value->size());
  }
  EXPECT_EQ(received, full);
  EXPECT_FALSE(r.bluez.notification(1500));
}

// No adapter at the start, or no BlueZ at all, is a computer without Bluetooth for now: the
// service starts as for a radio that is off, with its usual lines and no other, and takes the
// adapter that comes. The process's own system, as the helper makes it at start-up.
void an_adapter_comes_after_the_start(BluezRig& r, const std::function<void()>& adapter_comes) {
  r.rig->start(answering_sessions());
  ASSERT_TRUE(r.rig->wait_line("[ble] radio off")) << r.rig->joined_log();
  EXPECT_EQ(r.rig->lines(),
            (std::vector<std::string>{"[ble] ready: powered=false allowed=true advertising=false",
                                      "[ble] radio off"}));
  EXPECT_EQ(r.rig->harness.state->ble_status(), BleStatus::kOff);

  adapter_comes();
  EXPECT_TRUE(r.registered(1, 1)) << r.bluez.registrations().dump() << r.rig->joined_log();
  EXPECT_TRUE(r.rig->wait_status(BleStatus::kOn)) << r.rig->joined_log();
  r.phone_is_answered(0x0C0C0001);
  EXPECT_FALSE(r.rig->service_ended());
}

TEST(BleBluez, AnAdapterThatBlueZBringsUpAfterTheStartIsUsed) {
  BluezRig r({{"-"}, false, true, true});
  START_BLUEZ_RIG(r);
  an_adapter_comes_after_the_start(r, [&] {
    r.bluez.done(r.bluez.call("AddAdapterNamed", g_variant_new("(sb)", "hci0", TRUE), nullptr));
  });
}

TEST(BleBluez, BlueZThatStartsAfterTheHelperIsUsed) {
  BluezRig r({{}, false, false, true});
  START_BLUEZ_RIG(r);
  an_adapter_comes_after_the_start(r, [&] { ASSERT_TRUE(r.bluez.restart()); });
}

// Two adapters: the one in use goes, and the service moves to the other one.
TEST(BleBluez, UnpluggingTheAdapterInUseMovesToAnother) {
  BluezRig r({{"hci0", "hci1"}});
  START_BLUEZ_RIG(r);
  r.rig->start_ready(answering_sessions());
  ASSERT_TRUE(r.registered(1, 1, "hci0")) << r.bluez.registrations().dump();
  r.phone_is_answered(0x0D0D0001);

  r.bluez.done(r.bluez.call("RemoveAdapterNamed", g_variant_new("(s)", "hci0"), nullptr));
  EXPECT_TRUE(r.registered(1, 1, "hci1")) << r.bluez.registrations().dump() << r.rig->joined_log();
  EXPECT_TRUE(r.rig->wait_status(BleStatus::kOn)) << r.rig->joined_log();
  r.phone_is_answered(0x0D0D0002);
}

// A switched-off adapter is passed over for a powered one, and the choice follows the power of
// each.
TEST(BleBluez, APoweredAdapterIsTakenOverASwitchedOffOne) {
  BluezRig r({{"hci0:off", "hci1"}});
  START_BLUEZ_RIG(r);
  r.rig->start_ready(answering_sessions());
  ASSERT_TRUE(r.registered(1, 1, "hci1")) << r.bluez.registrations().dump();
  r.phone_is_answered(0x0E0E0001);

  // Both off: the radio is off.
  r.bluez.done(r.bluez.call("SetAdapterPowered", g_variant_new("(sb)", "hci1", FALSE), nullptr));
  EXPECT_TRUE(r.rig->wait_status(BleStatus::kOff)) << r.rig->joined_log();
  // The other one comes on: it is taken.
  r.bluez.done(r.bluez.call("SetAdapterPowered", g_variant_new("(sb)", "hci0", TRUE), nullptr));
  EXPECT_TRUE(r.registered(1, 1, "hci0")) << r.bluez.registrations().dump() << r.rig->joined_log();
  EXPECT_TRUE(r.rig->wait_status(BleStatus::kOn)) << r.rig->joined_log();
  r.phone_is_answered(0x0E0E0002);
}

// The system bus restarts: BlueZ and every registration and published object are gone. The
// helper notices, reaches the new bus and registers again; the user's switch works after it.
TEST(BleBluez, BluetoothComesBackAfterTheSystemBusRestarts) {
  BluezRig r({{}, false, true, true});
  START_BLUEZ_RIG(r);
  r.rig->start_ready(answering_sessions());
  r.phone_is_answered(0x0F0F0001);

  ASSERT_TRUE(r.bluez.restart_bus(1500ms)) << r.bluez.why_not();
  EXPECT_TRUE(r.registered(1, 1)) << r.bluez.registrations().dump() << r.rig->joined_log();
  EXPECT_TRUE(r.rig->wait_status(BleStatus::kOn)) << r.rig->joined_log();
  r.phone_is_answered(0x0F0F0002);

  // Off: advertising stops, the radio stays on.
  r.rig->send_control(false);
  EXPECT_TRUE(r.registered(1, 0)) << r.bluez.registrations().dump() << r.rig->joined_log();
  EXPECT_EQ(r.rig->harness.state->ble_status(), BleStatus::kOn);
  // On again: advertising again, and a phone gets through.
  r.rig->send_control(true);
  EXPECT_TRUE(r.registered(1, 1)) << r.bluez.registrations().dump() << r.rig->joined_log();
  EXPECT_TRUE(r.rig->wait_status(BleStatus::kOn)) << r.rig->joined_log();
  r.phone_is_answered(0x0F0F0003);
}

// BlueZ refuses the application when it is registered again, on the adapter that returns or on
// the one taken in its place: advertising counts as stopped, and the service starts it again,
// registering the application first.
TEST(BleBluez, ARefusedRegistrationAgainIsRetried) {
  struct Case {
    const char* name;
    std::vector<std::string> adapters;
    std::function<void(BluezRig&)> away_and_back;
    const char* adapter;
  };
  const Case cases[] = {
      {"the adapter returns",
       {"hci0"},
       [](BluezRig& r) {
         r.bluez.done(r.bluez.call("RemoveAdapter", nullptr, nullptr));
         ASSERT_TRUE(r.rig->wait_status(BleStatus::kOff)) << r.rig->joined_log();
         r.bluez.done(r.bluez.call("FailRegistrations", g_variant_new("(u)", 1u), nullptr));
         r.bluez.done(r.bluez.call("AddAdapter", nullptr, nullptr));
       },
       "hci0"},
      {"another adapter is taken",
       {"hci0", "hci1"},
       [](BluezRig& r) {
         r.bluez.done(r.bluez.call("FailRegistrations", g_variant_new("(u)", 1u), nullptr));
         r.bluez.done(r.bluez.call("RemoveAdapterNamed", g_variant_new("(s)", "hci0"), nullptr));
       },
       "hci1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BluezRig r({c.adapters});
    START_BLUEZ_RIG(r);
    r.rig->start_ready(answering_sessions());
    ASSERT_TRUE(r.registered(1, 1));
    c.away_and_back(r);
    EXPECT_TRUE(r.registered(1, 1, c.adapter))
        << r.bluez.registrations().dump() << r.rig->joined_log();
    EXPECT_TRUE(r.rig->wait_status(BleStatus::kOn)) << r.rig->joined_log();
    EXPECT_EQ(r.bluez.registrations()["failures"], 0) << r.bluez.registrations().dump();
    r.phone_is_answered(0x10100001);
  }
}

// The only adapter unplugged and plugged back at once, twenty times in a row: each time the
// adapter comes back knowing nothing, and BlueZ then holds one application and one advertisement
// of the helper. After every fifth, switching Bluetooth off leaves no advertisement behind (one
// the helper lost track of would stay) and on again brings one back. BlueZ answering
// registrations at once and answering them late each order the events in their own way.
TEST(BleBluez, AnAdapterPluggedBackAtOnceHoldsOneApplicationAndOneAdvertisement) {
  for (const bool late : {false, true}) {
    SCOPED_TRACE(late ? "registrations answered late" : "registrations answered at once");
    BluezRig r;
    START_BLUEZ_RIG(r);
    r.bluez.done(r.bluez.call("AnswerLate", g_variant_new("(b)", late), nullptr));
    r.rig->start_ready(answering_sessions());
    ASSERT_TRUE(r.registered(1, 1)) << r.bluez.registrations().dump();
    for (int round = 1; round <= 20; ++round) {
      SCOPED_TRACE("round " + std::to_string(round));
      r.bluez.done(r.bluez.call("ReplugAdapter", g_variant_new("(s)", "hci0"), nullptr));
      ASSERT_TRUE(r.registered(1, 1)) << r.bluez.registrations().dump() << r.rig->joined_log();
      if (round % 5 == 0) {
        r.rig->send_control(false);
        ASSERT_TRUE(r.registered(1, 0)) << r.bluez.registrations().dump() << r.rig->joined_log();
        r.rig->send_control(true);
        ASSERT_TRUE(r.registered(1, 1)) << r.bluez.registrations().dump() << r.rig->joined_log();
      }
    }
    EXPECT_TRUE(r.rig->wait_status(BleStatus::kOn)) << r.rig->joined_log();
    r.phone_is_answered(0x11110001);
  }
}

// BlueZ refusing this process is Bluetooth denied to the helper, not a computer without it:
// whether the bus policy keeps it from BlueZ or BlueZ answers a registration with AccessDenied.
TEST(BleBluez, ABusPolicyThatRefusesBlueZIsDenied) {
  BluezRig r({{}, true, true, true});
  START_BLUEZ_RIG(r);
  r.rig->start(answering_sessions());
  EXPECT_TRUE(r.rig->wait_line("[ble] ready: powered=false allowed=false advertising=false"))
      << r.rig->joined_log();
  EXPECT_TRUE(r.rig->wait_status(BleStatus::kDenied)) << r.rig->joined_log();
  EXPECT_FALSE(r.rig->service_ended());
}

TEST(BleBluez, ARegistrationRefusedWithAccessDeniedIsDenied) {
  BluezRig r({{}, false, true, true});
  START_BLUEZ_RIG(r);
  r.bluez.done(r.bluez.call("Refuse", g_variant_new("(b)", TRUE), nullptr));
  r.rig->start(answering_sessions());
  EXPECT_TRUE(r.rig->wait_status(BleStatus::kDenied)) << r.rig->joined_log();
  EXPECT_FALSE(r.rig->service_ended());
  for (const auto& line : r.rig->lines()) {
    EXPECT_EQ(line.find("bluetooth service failed"), std::string::npos) << line;
  }
}

TEST(BleBluez, NoSystemBusConnectionWhileBluetoothIsOff) {
  BluezDouble bluez;
  if (!bluez.ready()) {
    SKIP_UNLESS_CI(bluez.why_not());
  }
  const int before = bluez.bus_connections();
  BleRig rig;
  rig.process_host = true;
  rig.harness.state->set_ble_enabled(false);
  rig.start(answering_sessions());
  // The queue holds 8 values: the ninth is taken only once the service waits at its gate.
  for (int i = 0; i < 9; ++i) {
    rig.send_control(false);
  }
  EXPECT_EQ(bluez.bus_connections(), before);
  EXPECT_EQ(bluez.registrations()["lookups"], 0);
  EXPECT_EQ(rig.harness.state->ble_status(), BleStatus::kStarting);

  rig.send_control(true);
  EXPECT_TRUE(rig.wait_status(BleStatus::kOn)) << rig.joined_log();
  EXPECT_EQ(bluez.bus_connections(), before + 1);
  EXPECT_GE(bluez.registrations()["lookups"], 1);
}

}  // namespace
}  // namespace tavrinel::test
