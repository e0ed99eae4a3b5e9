// The BlueZ system of the Bluetooth layer, with the package on top, against a test double of
// BlueZ on a private bus (tests/platform/bluez_double.py): the registrations and the objects
// they publish, a central's write and read arriving as requests, a notification reaching the
// central or not, subscriptions, the adapter powering off, a bus or BlueZ that refuses, and a
// process system that waits for BlueZ and an adapter.

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <future>

#include "platform/corebluetooth/bluez_bluetooth.h"
#include "tests/platform/bluez_double_bus.h"
#include "tests/vendor/vesselink/peripheral_rig.h"

namespace vesselink::test {
namespace {

using tavrinel::platform::cb::central_identifier;
using tavrinel::platform::cb::connect_bluez;
using tavrinel::test::BluezDouble;
using tavrinel::test::kDevice;

constexpr const char* kWriteText = "6f2a0002-5b1e-4a8a-9c3e-2d7b1e0c4a11";
constexpr const char* kNotifyText = "6f2a0003-5b1e-4a8a-9c3e-2d7b1e0c4a11";
constexpr const char* kInfoText = "6f2a0004-5b1e-4a8a-9c3e-2d7b1e0c4a11";

class BluezSystem : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!bluez.ready()) {
      SKIP_UNLESS_CI(bluez.why_not());
    }
    system = connect_bluez();
    rig.emplace(system, limit);
    rig->make_ok();
  }

  // The manager thread ends once the peripheral is gone; its end closes the event queue. Waiting
  // for it keeps the thread from outliving the test.
  void TearDown() override {
    if (rig && rig->peripheral) {
      rig->peripheral.reset();
      while (rig->events->receive_blocking()) {
      }
    }
  }

  BluezDouble bluez;
  std::shared_ptr<tavrinel::platform::cb::BluetoothSystem> system;
  std::chrono::milliseconds limit = Host::kConfirmationLimit;
  // The package on BlueZ.
  struct Rig {
    Rig(std::shared_ptr<tavrinel::platform::cb::BluetoothSystem> system,
        std::chrono::milliseconds limit)
        : host(std::move(system), limit) {}
    VesselinkResult<Peripheral> make() {
      auto [sender, receiver] = rt::channel<BleEvent>(256);
      events.emplace(std::move(receiver));
      return Peripheral::create(std::move(sender), host);
    }
    void make_ok() {
      auto made = make();
      ASSERT_TRUE(made.ok()) << made.error().display();
      peripheral.emplace(std::move(made.value()));
    }
    template <class T>
    T run(rt::Task<T> task) {
      std::optional<T> out;
      runtime.block_on(store(std::move(task), out));
      return std::move(*out);
    }
    template <class T>
    static rt::Task<void> store(rt::Task<T> task, std::optional<T>& out) {
      out.emplace(co_await std::move(task));
    }
    template <class K>
    std::optional<K> next() {
      const auto until = std::chrono::steady_clock::now() + kPatience;
      while (std::chrono::steady_clock::now() < until) {
        if (auto event = events->try_receive()) {
          if (!std::holds_alternative<K>(event->kind)) {
            ADD_FAILURE() << "event of another kind: " << event->kind.index();
            return std::nullopt;
          }
          return std::get<K>(std::move(event->kind));
        }
        std::this_thread::sleep_for(1ms);
      }
      ADD_FAILURE() << "no event came";
      return std::nullopt;
    }
    Host host;
    rt::Runtime runtime{2, 1};
    std::optional<rt::Receiver<BleEvent>> events;
    std::optional<Peripheral> peripheral;
  };
  std::optional<Rig> rig;

  void publish() {
    GattService service = helper_service();
    service.characteristics[2].descriptors = {
        {uuid("00002901-0000-1000-8000-00805f9b34fb"), Bytes{'i', 'n', 'f', 'o'}}};
    auto added = rig->run(rig->peripheral->add_service(service));
    ASSERT_TRUE(added.ok()) << added.error().display();
  }
};

TEST_F(BluezSystem, RegistrationsPublishTheObjectTrees) {
  EXPECT_TRUE(rig->next<BleEvent::StateUpdate>()->powered);
  EXPECT_EQ(system->authorization(), tavrinel::platform::cb::Authorization::AllowedAlways);
  publish();
  // 33 bytes, the 29th inside "é": cut before that "é", never inside it.
  const std::string name = "Le Mac de Léa — Studio Zoé ü";
  auto advertising = rig->run(rig->peripheral->start_advertising(name, {kService}));
  ASSERT_TRUE(advertising.ok()) << advertising.error().display();

  const auto registered = bluez.registrations();
  ASSERT_EQ(registered["applications"].size(), 1u);
  const auto& objects = registered["applications"][0]["objects"];
  std::map<std::string, nlohmann::json> by_uuid;
  for (const auto& [path, interfaces] : objects.items()) {
    for (const auto& [interface, properties] : interfaces.items()) {
      by_uuid[properties["UUID"].get<std::string>()] = {
          {"path", path}, {"interface", interface}, {"properties", properties}};
    }
  }
  ASSERT_EQ(by_uuid.size(), 5u) << objects.dump();
  const auto& service = by_uuid["6f2a0001-5b1e-4a8a-9c3e-2d7b1e0c4a11"];
  EXPECT_EQ(service["interface"], "org.bluez.GattService1");
  EXPECT_EQ(service["properties"]["Primary"], true);
  const auto& write = by_uuid[kWriteText];
  EXPECT_EQ(write["interface"], "org.bluez.GattCharacteristic1");
  EXPECT_EQ(write["properties"]["Service"], service["path"]);
  EXPECT_EQ(write["properties"]["Flags"], (nlohmann::json{"write-without-response", "write"}));
  EXPECT_FALSE(write["properties"].contains("NotifyAcquired"));
  const auto& notify = by_uuid[kNotifyText];
  EXPECT_EQ(notify["properties"]["Flags"], nlohmann::json{"notify"});
  EXPECT_EQ(notify["properties"]["NotifyAcquired"], false);
  EXPECT_EQ(by_uuid[kInfoText]["properties"]["Flags"], nlohmann::json{"read"});
  const auto& descriptor = by_uuid["00002901-0000-1000-8000-00805f9b34fb"];
  EXPECT_EQ(descriptor["interface"], "org.bluez.GattDescriptor1");
  EXPECT_EQ(descriptor["properties"]["Characteristic"], by_uuid[kInfoText]["path"]);

  ASSERT_EQ(registered["advertisements"].size(), 1u);
  const auto& advertisement = registered["advertisements"][0]["properties"];
  EXPECT_EQ(advertisement["Type"], "peripheral");
  EXPECT_EQ(advertisement["ServiceUUIDs"], nlohmann::json{"6f2a0001-5b1e-4a8a-9c3e-2d7b1e0c4a11"});
  EXPECT_EQ(advertisement["LocalName"], "Le Mac de Léa — Studio Zo");
  EXPECT_LE(advertisement["LocalName"].get<std::string>().size(), 29u);

  // The descriptor's value is served without the application.
  const auto [result, value] = bluez.read("00002901-0000-1000-8000-00805f9b34fb", 1);
  EXPECT_EQ(result, "ok");
  EXPECT_EQ(value, (Bytes{'n', 'f', 'o'}));

  // Stopping withdraws the advertisement.
  ASSERT_TRUE(rig->run(rig->peripheral->stop_advertising()).ok());
  EXPECT_TRUE(eventually([&] {
    const auto now = bluez.registrations();
    return now["unregistered"].size() == 1 &&
           now["unregistered"][0] == registered["advertisements"][0]["path"];
  }));
}

TEST_F(BluezSystem, WritesAndReadsOfTheCentralAreRequests) {
  ASSERT_TRUE(rig->next<BleEvent::StateUpdate>());
  publish();
  struct Case {
    AttResult answer;
    std::string reply;
  };
  const Case cases[] = {
      {AttResult::Success, "ok"},
      {AttResult::InvalidOffset, "org.bluez.Error.InvalidOffset"},
      {AttResult::RequestNotSupported, "org.bluez.Error.NotSupported"},
      {AttResult::UnlikelyError, "org.bluez.Error.Failed"},
  };
  for (const auto& c : cases) {
    auto reply = std::async(std::launch::async, [&] {
      return bluez.write(kWriteText, Bytes{0, 1, 2, 3, 4, 'h', 'i'}, 2);
    });
    auto written = rig->next<BleEvent::WriteRequest>();
    ASSERT_TRUE(written);
    EXPECT_EQ(written->value, (Bytes{0, 1, 2, 3, 4, 'h', 'i'}));
    EXPECT_EQ(written->offset, 2u);
    EXPECT_EQ(written->request.central, central_identifier(kDevice));
    EXPECT_EQ(written->request.service, kService);
    EXPECT_EQ(written->request.characteristic, kWrite);
    written->responder.send(c.answer);
    EXPECT_EQ(reply.get(), c.reply);
  }

  auto read_reply = std::async(std::launch::async, [&] { return bluez.read(kInfoText, 4); });
  auto read = rig->next<BleEvent::ReadRequest>();
  ASSERT_TRUE(read);
  EXPECT_EQ(read->offset, 4u);
  EXPECT_EQ(read->request.characteristic, kInfo);
  read->responder.send(ReadResponse{Bytes{'"', 'v', '"'}, AttResult::Success});
  const auto [result, value] = read_reply.get();
  EXPECT_EQ(result, "ok");
  EXPECT_EQ(value, (Bytes{'"', 'v', '"'}));

  // A responder dropped unanswered is still one reply, an error.
  auto dropped_reply =
      std::async(std::launch::async, [&] { return bluez.write(kWriteText, Bytes{9}); });
  {
    auto written = rig->next<BleEvent::WriteRequest>();
    ASSERT_TRUE(written);
  }
  EXPECT_EQ(dropped_reply.get(), "org.bluez.Error.Failed");
}

TEST_F(BluezSystem, NotificationsReachTheSubscribedCentral) {
  ASSERT_TRUE(rig->next<BleEvent::StateUpdate>());
  publish();
  bluez.subscribe(kNotifyText, kDevice);
  auto subscribed = rig->next<BleEvent::SubscriptionUpdate>();
  ASSERT_TRUE(subscribed);
  EXPECT_TRUE(subscribed->subscribed);
  EXPECT_EQ(subscribed->request.central, central_identifier(kDevice));
  EXPECT_EQ(subscribed->request.characteristic, kNotify);

  const Bytes first{1, 0x6f, 0x2a, 0, 1, '{', '}'};
  ASSERT_TRUE(rig->run(rig->peripheral->update_characteristic(kNotify, first)).ok());
  ASSERT_TRUE(rig->run(rig->peripheral->update_characteristic(kNotify, Bytes{2})).ok());
  EXPECT_EQ(bluez.notification(), first);
  EXPECT_EQ(bluez.notification(), Bytes{2});

  bluez.done(bluez.call("Unsubscribe", g_variant_new("(s)", kDevice), nullptr));
  auto left = rig->next<BleEvent::SubscriptionUpdate>();
  ASSERT_TRUE(left);
  EXPECT_FALSE(left->subscribed);
  EXPECT_EQ(left->request.characteristic, kNotify);
  // Nobody listens any more: nothing to send, and that is no failure.
  EXPECT_TRUE(rig->run(rig->peripheral->update_characteristic(kNotify, Bytes{3})).ok());
}

class BluezSystemShortLimit : public BluezSystem {
 protected:
  BluezSystemShortLimit() { limit = 3000ms; }
};

TEST_F(BluezSystemShortLimit, AFullNotifySocketDeclinesUntilTheCentralReads) {
  ASSERT_TRUE(rig->next<BleEvent::StateUpdate>());
  publish();
  bluez.subscribe(kNotifyText, kDevice);
  ASSERT_TRUE(rig->next<BleEvent::SubscriptionUpdate>());

  // The central reads nothing: the socket fills, and the notification that finds no room is
  // declined, not counted as sent.
  const Bytes chunk(160, 'x');
  int sent = 0;
  for (;;) {
    auto result = rig->run(rig->peripheral->update_characteristic(kNotify, chunk));
    if (!result.ok()) {
      EXPECT_EQ(result.error().message, "Timeout waiting for event");
      break;
    }
    ++sent;
    ASSERT_LT(sent, 100000);
  }
  EXPECT_GT(sent, 0);

  // Offered again, it waits for room and goes out once the central has read.
  std::atomic<int> outcome{-1};
  auto& peripheral = *rig->peripheral;
  auto last = [&]() -> rt::Task<void> {
    Bytes value{'l', 'a', 's', 't'};
    auto result = co_await peripheral.update_characteristic(kNotify, std::move(value));
    outcome = result.ok() ? 1 : 0;
  };
  rig->runtime.spawn(last());
  int received = 0;
  std::optional<Bytes> latest;
  while (auto notification = bluez.notification(outcome == -1 ? 2000 : 200)) {
    ++received;
    latest = notification;
  }
  ASSERT_TRUE(eventually([&] { return outcome != -1; }));
  EXPECT_EQ(outcome, 1);
  EXPECT_EQ(received, sent + 1);
  EXPECT_EQ(latest, (Bytes{'l', 'a', 's', 't'}));
}

TEST_F(BluezSystem, TheAdapterPoweringOffIsAStateUpdate) {
  EXPECT_TRUE(rig->next<BleEvent::StateUpdate>()->powered);
  EXPECT_TRUE(rig->run(rig->peripheral->is_powered()).value());
  bluez.done(bluez.call("SetPowered", g_variant_new("(b)", FALSE), nullptr));
  EXPECT_FALSE(rig->next<BleEvent::StateUpdate>()->powered);
  EXPECT_FALSE(rig->run(rig->peripheral->is_powered()).value());
  bluez.done(bluez.call("SetPowered", g_variant_new("(b)", TRUE), nullptr));
  EXPECT_TRUE(rig->next<BleEvent::StateUpdate>()->powered);
  EXPECT_TRUE(rig->run(rig->peripheral->is_powered()).value());
}

// A registration BlueZ refuses with AccessDenied: Bluetooth is not permitted to this process.
// The service stays added, waiting for BlueZ to let it in, and advertising fails.
TEST_F(BluezSystem, ARefusedCallMakesTheStateUnauthorized) {
  EXPECT_TRUE(rig->next<BleEvent::StateUpdate>()->powered);
  bluez.done(bluez.call("Refuse", g_variant_new("(b)", TRUE), nullptr));
  const GattService service = helper_service();
  auto added = rig->run(rig->peripheral->add_service(service));
  ASSERT_TRUE(added.ok()) << added.error().display();
  EXPECT_FALSE(rig->next<BleEvent::StateUpdate>()->powered);
  EXPECT_FALSE(rig->run(rig->peripheral->is_powered()).value());
  EXPECT_EQ(system->authorization(), tavrinel::platform::cb::Authorization::NotDetermined);
  auto advertising = rig->run(rig->peripheral->start_advertising("Mac", {kService}));
  ASSERT_FALSE(advertising.ok());
  EXPECT_EQ(advertising.error().message, "Rejected send message");
}

// BlueZ closed the notify socket's reading end but the hang-up has not been seen: the send
// fails, and the value counts as not sent to the central, which has left.
TEST_F(BluezSystem, ANotificationToASocketBlueZIsDoneWithIsNotSent) {
  ASSERT_TRUE(rig->next<BleEvent::StateUpdate>());
  publish();
  bluez.subscribe(kNotifyText, kDevice);
  ASSERT_TRUE(rig->next<BleEvent::SubscriptionUpdate>());
  bluez.done(bluez.call("ShutNotify", g_variant_new("(s)", kNotifyText), nullptr));

  auto result = rig->run(rig->peripheral->update_characteristic(kNotify, Bytes{1, 2, 3}));
  EXPECT_TRUE(result.ok()) << result.error().display();
  auto left = rig->next<BleEvent::SubscriptionUpdate>();
  ASSERT_TRUE(left);
  EXPECT_FALSE(left->subscribed);
  EXPECT_EQ(left->request.central, central_identifier(kDevice));
  EXPECT_EQ(bluez.backlog().first, 0u);
}

// A bus whose policy keeps this process from BlueZ: the manager runs, unauthorized.
TEST(BluezConnect, ARefusingBusIsUnauthorized) {
  BluezDouble refusing(true);
  if (!refusing.ready()) {
    SKIP_UNLESS_CI(refusing.why_not());
  }
  const auto system = connect_bluez();
  EXPECT_EQ(system->authorization(), tavrinel::platform::cb::Authorization::NotDetermined);
  PeripheralRig rig;
  auto [sender, receiver] = rt::channel<BleEvent>(8);
  Host host(system, kShortLimit);
  auto made = Peripheral::create(std::move(sender), host);
  ASSERT_TRUE(made.ok()) << made.error().display();
  EXPECT_FALSE(rig.run(made.value().is_powered()).value());
}

// The process's own system on a bus without BlueZ: it follows the bus from the start. BlueZ
// comes without an adapter, then one is plugged in: the service added before is registered
// there.
TEST(BluezConnect, TheProcessSystemFollowsBlueZFromTheStart) {
  BluezDouble bus(false, false, {"-"});
  if (!bus.ready()) {
    SKIP_UNLESS_CI(bus.why_not());
  }
  const auto system = tavrinel::platform::cb::system_bluetooth();
  EXPECT_EQ(system->authorization(), tavrinel::platform::cb::Authorization::AllowedAlways);
  PeripheralRig rig;
  auto [sender, receiver] = rt::channel<BleEvent>(8);
  Host host(system, kShortLimit);
  auto made = Peripheral::create(std::move(sender), host);
  ASSERT_TRUE(made.ok());
  const GattService service = helper_service();
  auto added = rig.run(made.value().add_service(service));
  ASSERT_TRUE(added.ok()) << added.error().display();
  EXPECT_FALSE(rig.run(made.value().is_powered()).value());

  ASSERT_TRUE(bus.restart()) << bus.why_not();
  bus.done(bus.call("AddAdapterNamed", g_variant_new("(sb)", "hci0", TRUE), nullptr));
  EXPECT_TRUE(eventually([&] { return rig.run(made.value().is_powered()).value(); }));
  EXPECT_TRUE(eventually([&] { return bus.registrations()["applications"].size() == 1; }))
      << bus.registrations().dump();
}

TEST(BluezNames, LocalNameAndCentralIdentifier) {
  using tavrinel::platform::cb::advertised_local_name;
  EXPECT_EQ(advertised_local_name("Mac"), "Mac");
  EXPECT_EQ(advertised_local_name(std::string(29, 'a')), std::string(29, 'a'));
  EXPECT_EQ(advertised_local_name(std::string(30, 'a')), std::string(29, 'a'));
  // A two-byte character across the limit goes whole.
  EXPECT_EQ(advertised_local_name(std::string(28, 'a') + "é"), std::string(28, 'a'));
  // A four-byte character ending at the limit stays.
  EXPECT_EQ(advertised_local_name(std::string(25, 'a') + "😀b"), std::string(25, 'a') + "😀");

  const auto id = central_identifier("AA:BB:CC:DD:EE:01");
  EXPECT_EQ(id.size(), 36u);
  EXPECT_EQ(id, central_identifier("AA:BB:CC:DD:EE:01"));
  EXPECT_NE(id, central_identifier("AA:BB:CC:DD:EE:02"));
  EXPECT_EQ(id[14], '5');
  EXPECT_TRUE(Uuid::parse(id).has_value());
  EXPECT_EQ(id.find_first_of("abcdef"), std::string::npos);
}

}  // namespace
}  // namespace vesselink::test
