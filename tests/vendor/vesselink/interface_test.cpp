// The package's operations and its manager thread against the simulated radio: authorization,
// the one manager per host, power state, confirmations at once, with an error, never and late,
// the order of requests, the characteristic cache, the transmit queue, and the end of the thread.

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "platform/corebluetooth/unavailable_bluetooth.h"
#include "tests/vendor/vesselink/peripheral_rig.h"

namespace vesselink::test {
namespace {

using tavrinel::platform::cb::Authorization;
using tavrinel::platform::cb::ManagerState;

// Only Restricted and Denied refuse the peripheral. NotDetermined counts as allowed here, so a
// host that has not been asked yet still gets its manager.
TEST(VesselinkPeripheral, NewFollowsTheAuthorization) {
  struct Case {
    Authorization authorization;
    bool made;
  };
  const Case cases[] = {
      {Authorization::NotDetermined, true},
      {Authorization::Restricted, false},
      {Authorization::Denied, false},
      {Authorization::AllowedAlways, true},
  };
  for (const auto& c : cases) {
    // Names the row by the number of its authorization value, because a failure inside the loop
    // would otherwise show only the line.
    SCOPED_TRACE(static_cast<int>(c.authorization));
    // Each row needs a fresh rig: a host has one manager, and the authorization must be set before
    // make(), whose result already depends on it.
    PeripheralRig rig;
    rig.radio->set_authorization(c.authorization);
    // make() is used instead of make_ok() because a refusal is an expected result. The peripheral
    // stays in `made`, which keeps it alive until the end of the iteration.
    auto made = rig.make();
    // Has to be an ASSERT: after a mismatch the code below would read error() of a success, or
    // wait for events of a peripheral that does not exist.
    ASSERT_EQ(made.ok(), c.made);
    if (c.made) {
      // The manager thread makes the system's manager, which reports its state.
      EXPECT_TRUE(rig.next<BleEvent::StateUpdate>().has_value());
      EXPECT_EQ(rig.radio->managers_made(), 1);
      EXPECT_EQ(rig.radio->queue_label(), "CBqueue");
      continue;
    }
    const VesselinkError& error = made.error();
    EXPECT_EQ(error.kind, VesselinkErrorKind::PermissionDenied);
    EXPECT_EQ(error.message, "<Vesselink PermissionDenied Error>");
    // This error has no detail of its own, so its message is the text of its kind. That is why
    // display() shows the same bracketed text twice, once as the source line and once as the
    // message below it.
    EXPECT_EQ(error.message, error.kind_text());
    EXPECT_EQ(error.display(),
              "**Vesselink PermissionDenied Error**\n\n\t<Vesselink PermissionDenied Error>:\n\t\t"
              "<Vesselink PermissionDenied Error>");
    // Nothing of the system was made, and the event sender was dropped.
    EXPECT_EQ(rig.radio->managers_made(), 0);
    // The only sender was moved into create(), so an empty result means that the refusal released
    // it. If it were still held somewhere, this call would block instead of returning.
    EXPECT_FALSE(rig.events->receive_blocking().has_value());
  }
}

TEST(VesselinkPeripheral, ConfirmationsAreAwaitedFiveSecondsUnlessTheHostSaysOtherwise) {
  // The first host takes the default limit. The second shares the same system object and differs
  // only in the limit passed to it.
  Host host(std::make_shared<SimulatedBluetooth>());
  EXPECT_EQ(host.confirmation_limit(), std::chrono::seconds(5));
  EXPECT_EQ(Host(host.system(), kShortLimit).confirmation_limit(), kShortLimit);
}

TEST(VesselinkPeripheral, SecondNewGetsNoManager) {
  PeripheralRig rig;
  rig.make_ok();
  // The state report shows that the first peripheral's manager exists. Without this wait the
  // second peripheral could be created while it is still open which of them gets the manager.
  ASSERT_TRUE(rig.next<BleEvent::StateUpdate>());

  // The second peripheral gets a queue of its own, so the end of `second_events` depends on it
  // alone and not on the first peripheral's sender.
  auto [sender, second_events] = rt::channel<BleEvent>(8);
  auto second = Peripheral::create(std::move(sender), rig.host);
  // Creation itself succeeds. The missing manager shows only in the operations, which fail with
  // "channel closed" and not with the time-out text.
  ASSERT_TRUE(second.ok());
  auto powered = rig.run(second->is_powered());
  ASSERT_FALSE(powered.ok());
  EXPECT_EQ(powered.error().kind, VesselinkErrorKind::ChannelError);
  EXPECT_EQ(powered.error().message, "channel closed");
  const GattService service = helper_service();
  auto added = rig.run(second->add_service(service));
  ASSERT_FALSE(added.ok());
  EXPECT_EQ(added.error().message, "channel closed");
  // Its events would never come: the queue is closed at once.
  EXPECT_FALSE(second_events.receive_blocking().has_value());

  // The first one still works, and the system has one manager only.
  EXPECT_TRUE(rig.run(rig.peripheral->is_powered()).value());
  EXPECT_EQ(rig.radio->managers_made(), 1);
}

TEST(VesselinkPeripheral, PowerStateFromTheSystem) {
  PeripheralRig rig;
  // Set before the peripheral is made, so that the very first report already says "off".
  rig.radio->set_state(ManagerState::PoweredOff);
  rig.make_ok();
  // In each step the event is taken before is_powered() is asked, so the question comes after the
  // delegate has handled the report.
  EXPECT_FALSE(rig.next<BleEvent::StateUpdate>()->powered);
  EXPECT_FALSE(rig.run(rig.peripheral->is_powered()).value());

  rig.radio->set_state(ManagerState::PoweredOn);
  EXPECT_TRUE(rig.next<BleEvent::StateUpdate>()->powered);
  EXPECT_TRUE(rig.run(rig.peripheral->is_powered()).value());

  // Every report is an event, also one that repeats the state; only "powered on" is powered.
  for (const auto state :
       {ManagerState::PoweredOn, ManagerState::Unauthorized, ManagerState::Resetting,
        ManagerState::Unsupported, ManagerState::Unknown}) {
    rig.radio->set_state(state);
    // Of the five states in the list only the first gives true; the event and the query must agree
    // for each.
    EXPECT_EQ(rig.next<BleEvent::StateUpdate>()->powered, state == ManagerState::PoweredOn);
    EXPECT_EQ(rig.run(rig.peripheral->is_powered()).value(), state == ManagerState::PoweredOn);
  }
}

TEST(VesselinkPeripheral, AdvertisingAlwaysCarriesBothKeys) {
  PeripheralRig rig;
  rig.make_ok();
  // No service has been added at this point: advertising takes the UUIDs as given and does not
  // need them to be published.
  EXPECT_TRUE(rig.run(rig.peripheral->start_advertising(
                          "Studio Mac", {kService, uuid("0000180d-0000-1000-8000-00805f9b34fb")}))
                  .ok());
  EXPECT_TRUE(rig.run(rig.peripheral->start_advertising("", {})).ok());
  EXPECT_TRUE(rig.run(rig.peripheral->stop_advertising()).ok());

  const auto starts = rig.radio->advertising_starts();
  ASSERT_EQ(starts.size(), 2u);
  EXPECT_EQ(starts[0].local_name, "Studio Mac");
  // UUIDs reach the system as upper-case text, and one built on the Bluetooth base UUID is cut to
  // its 16-bit form: 0000180d-0000-1000-8000-00805f9b34fb becomes "180D".
  EXPECT_EQ(starts[0].service_uuids,
            (std::vector<std::string>{"6F2A0001-5B1E-4A8A-9C3E-2D7B1E0C4A11", "180D"}));
  // An empty name and an empty list are handed on as empty values; the call is neither skipped nor
  // refused.
  EXPECT_EQ(starts[1].local_name, "");
  EXPECT_EQ(starts[1].service_uuids, std::vector<std::string>{});
  EXPECT_EQ(rig.radio->advertising_stops(), 1);
}

TEST(VesselinkPeripheral, ConfirmationsOkErrorNeverAndLate) {
  using Confirmation = SimulatedBluetooth::Confirmation;
  using Operation = SimulatedBluetooth::Operation;
  // An error confirmation must pass the system's own text through unchanged, while Never and Late
  // look the same to the caller: both end in the time-out text.
  struct Case {
    Confirmation confirmation;
    std::string error_text;
    std::optional<std::string> failure;  // nullopt: success
  };
  const Case cases[] = {
      {Confirmation::Ok, "", std::nullopt},
      {Confirmation::Error, "Advertising is not supported.", "Advertising is not supported."},
      {Confirmation::Never, "", "Timeout waiting for event"},
      {Confirmation::Late, "", "Timeout waiting for event"},
  };
  // Two operations with four confirmations each make eight runs. Each has its own rig, so a
  // confirmation still outstanding from one run cannot reach the next.
  for (const auto operation : {Operation::StartAdvertising, Operation::AddService}) {
    for (const auto& c : cases) {
      // In the trace number the tens are the operation and the units the confirmation.
      SCOPED_TRACE(static_cast<int>(operation) * 10 + static_cast<int>(c.confirmation));
      PeripheralRig rig;
      rig.radio->set_confirmation(operation, c.confirmation, c.error_text);
      rig.make_ok();
      const GattService service = helper_service();
      auto result = operation == Operation::StartAdvertising
                        ? rig.run(rig.peripheral->start_advertising("Mac", {kService}))
                        : rig.run(rig.peripheral->add_service(service));
      ASSERT_EQ(result.ok(), !c.failure.has_value());
      if (c.failure) {
        // A time-out has the same kind as an error reported by the system, so only the message
        // tells them apart.
        EXPECT_EQ(result.error().kind, VesselinkErrorKind::CoreBluetooth);
        EXPECT_EQ(result.error().message, *c.failure);
        EXPECT_EQ(result.error().display(),
                  "**Vesselink CoreBluetooth Error**\n\n\t<Vesselink CoreBluetooth Error>:\n\t\t" +
                      *c.failure);
      }
    }
  }
}

TEST(VesselinkPeripheral, LateConfirmationChangesNothing) {
  using Confirmation = SimulatedBluetooth::Confirmation;
  using Operation = SimulatedBluetooth::Operation;
  PeripheralRig rig;
  rig.make_ok();
  // The first state report is taken here so that the next one found in the queue can only be the
  // marker posted after the late confirmations.
  ASSERT_TRUE(rig.next<BleEvent::StateUpdate>());
  // Late holds the confirmations back until confirm_late() is called, so both operations below run
  // into the 300 ms limit first.
  rig.radio->set_confirmation(Operation::StartAdvertising, Confirmation::Late);
  rig.radio->set_confirmation(Operation::AddService, Confirmation::Late);
  const GattService service = helper_service();
  EXPECT_EQ(rig.run(rig.peripheral->start_advertising("Mac", {})).error().message,
            "Timeout waiting for event");
  EXPECT_EQ(rig.run(rig.peripheral->add_service(service)).error().message,
            "Timeout waiting for event");

  // The confirmations come after the waits gave up; a state report posted behind them shows
  // they have been handled. They produce no event and are not kept for the next wait.
  rig.radio->confirm_late();
  // Repeats the current state on purpose: a repeated state is still an event, which makes it
  // usable as a marker.
  rig.radio->set_state(ManagerState::PoweredOn);
  EXPECT_TRUE(rig.next<BleEvent::StateUpdate>());
  EXPECT_FALSE(rig.next_event(50ms).has_value());

  // From here on nothing is confirmed. Had one of the late confirmations been kept, the matching
  // operation below would succeed at once instead of timing out.
  rig.radio->set_confirmation(Operation::StartAdvertising, Confirmation::Never);
  rig.radio->set_confirmation(Operation::AddService, Confirmation::Never);
  EXPECT_EQ(rig.run(rig.peripheral->start_advertising("Mac", {})).error().message,
            "Timeout waiting for event");
  EXPECT_EQ(rig.run(rig.peripheral->add_service(service)).error().message,
            "Timeout waiting for event");
}

TEST(VesselinkPeripheral, RequestsAreAnsweredInOrderBehindAWait) {
  // One worker resumes tasks in the order they were woken, so the order of `finished` is the order
  // in which the requests were answered. With two workers the entries could swap.
  PeripheralRig rig(kShortLimit, 1);
  rig.make_ok();
  // The unconfirmed add occupies the manager thread for 300 ms. The two sleeps below take about 70
  // ms together, so the checks after them fall inside that wait.
  rig.radio->set_confirmation(SimulatedBluetooth::Operation::AddService,
                              SimulatedBluetooth::Confirmation::Never);
  // `finished` is written on the run time's worker and read by the test's thread.
  std::mutex mutex;
  std::vector<std::string> finished;
  auto record = [&](std::string name) {
    std::lock_guard lock(mutex);
    finished.push_back(std::move(name));
  };
  auto& peripheral = *rig.peripheral;
  // These coroutine lambdas are named locals because a coroutine goes on using the captures of its
  // lambda object after spawn() has returned; a temporary would be gone by then.
  auto add = [&]() -> rt::Task<void> {
    const GattService service = helper_service();
    auto result = co_await peripheral.add_service(service);
    record(result.ok() ? "add ok" : "add " + result.error().message);
  };
  auto stop = [&]() -> rt::Task<void> {
    auto result = co_await peripheral.stop_advertising();
    record(result.ok() ? "stop ok" : "stop failed");
  };
  auto start = [&]() -> rt::Task<void> {
    auto result = co_await peripheral.start_advertising("Mac", {});
    record(result.ok() ? "start ok" : "start failed");
  };
  rig.runtime.spawn(add());
  // The add must have reached the radio before the others are spawned, otherwise one of them could
  // get ahead of it.
  ASSERT_TRUE(eventually([&] { return rig.radio->services_added().size() == 1; }));
  rig.runtime.spawn(stop());
  // Gives the stop request time to enter the queue before the start request, since the expected
  // order below depends on it.
  std::this_thread::sleep_for(20ms);
  rig.runtime.spawn(start());
  // Both wait behind the unconfirmed service.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(rig.radio->advertising_stops(), 0);
  EXPECT_TRUE(rig.radio->advertising_starts().empty());
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(mutex);
    return finished.size() == 3;
  }));
  // The stop and the start succeed although the add before them timed out: a failed request does
  // not take down the ones queued behind it.
  EXPECT_EQ(finished,
            (std::vector<std::string>{"add Timeout waiting for event", "stop ok", "start ok"}));
  EXPECT_EQ(rig.radio->advertising_stops(), 1);
  EXPECT_EQ(rig.radio->advertising_starts().size(), 1u);
}

TEST(VesselinkPeripheral, ServiceTreeAsPublished) {
  PeripheralRig rig;
  rig.make_ok();
  GattService service = helper_service();
  // Index 2 is the info characteristic of helper_service(). Giving it a value changes who answers
  // reads of it, as the end of this test shows.
  service.characteristics[2].value = Bytes{'v', '2'};
  service.characteristics[2].descriptors = {
      {uuid("00002901-0000-1000-8000-00805f9b34fb"), Bytes{'i', 'n', 'f', 'o'}}};
  ASSERT_TRUE(rig.run(rig.peripheral->add_service(service)).ok());
  // Neither primary nor filled, the opposite of the helper's service on both counts.
  const GattService empty{uuid("0000180f-0000-1000-8000-00805f9b34fb"), false, {}};
  ASSERT_TRUE(rig.run(rig.peripheral->add_service(empty)).ok());

  const auto added = rig.radio->services_added();
  ASSERT_EQ(added.size(), 2u);
  EXPECT_EQ(added[0].uuid, "6F2A0001-5B1E-4A8A-9C3E-2D7B1E0C4A11");
  EXPECT_TRUE(added[0].primary);
  ASSERT_TRUE(added[0].characteristics);
  const auto& characteristics = *added[0].characteristics;
  ASSERT_EQ(characteristics.size(), 3u);
  EXPECT_EQ(characteristics[0].uuid, "6F2A0002-5B1E-4A8A-9C3E-2D7B1E0C4A11");
  // The sets become the system's bit masks: write (8) and write without response (4) give 12,
  // notify is 16 and read is 2. For permissions, readable is 1 and writeable is 2.
  EXPECT_EQ(characteristics[0].properties, 12u);
  EXPECT_EQ(characteristics[0].permissions, 2u);
  EXPECT_EQ(characteristics[1].properties, 16u);
  EXPECT_EQ(characteristics[1].permissions, 1u);
  EXPECT_EQ(characteristics[2].properties, 2u);
  EXPECT_EQ(characteristics[2].value, (Bytes{'v', '2'}));
  ASSERT_EQ(characteristics[2].descriptors.size(), 1u);
  EXPECT_EQ(characteristics[2].descriptors[0].uuid, "2901");
  // A service without characteristics never has them set.
  EXPECT_EQ(added[1].uuid, "180F");
  EXPECT_FALSE(added[1].primary);
  EXPECT_FALSE(added[1].characteristics.has_value());

  // The system serves a characteristic published with a value itself.
  auto phone = rig.radio->connect_central("0B1C6A2E-4F5D-4C3B-9A8E-7D6C5B4A3921");
  auto read = phone->read(rig.radio->characteristic("6f2a0004-5b1e-4a8a-9c3e-2d7b1e0c4a11"), 1);
  // Offset 1 of {'v', '2'} leaves {'2'}. No code here answers a read request, so get() returns
  // only because the request never needs the application.
  EXPECT_EQ(read.get().value, (Bytes{'2'}));
}

TEST(VesselinkPeripheral, UpdatesGoToTheLatestCharacteristicOfTheirUuid) {
  PeripheralRig rig;
  rig.make_ok();
  rig.publish();
  auto phone = rig.radio->connect_central("0B1C6A2E-4F5D-4C3B-9A8E-7D6C5B4A3921");
  // Kept as a pointer, because the test later has to tell two characteristics with the same UUID
  // apart.
  const auto first = rig.radio->characteristic("6f2a0003-5b1e-4a8a-9c3e-2d7b1e0c4a11");
  phone->subscribe(first);
  // Taken out now so that the check for an empty queue at the end does not find it.
  ASSERT_TRUE(rig.next<BleEvent::SubscriptionUpdate>());

  // Unknown UUID: success, nothing sent.
  EXPECT_TRUE(rig.run(rig.peripheral->update_characteristic(
                          uuid("0000aaaa-0000-1000-8000-00805f9b34fb"), Bytes{9}))
                  .ok());
  EXPECT_TRUE(rig.radio->updates().empty());

  EXPECT_TRUE(rig.run(rig.peripheral->update_characteristic(kNotify, Bytes{1})).ok());
  EXPECT_EQ(phone->notifications(), std::vector<Bytes>{Bytes{1}});

  // A second service holding the same characteristic UUID, whose add fails: its characteristic
  // replaces the first in the cache all the same, and updates go to it.
  rig.radio->set_confirmation(SimulatedBluetooth::Operation::AddService,
                              SimulatedBluetooth::Confirmation::Error, "The service failed.");
  GattService other{uuid("0000180f-0000-1000-8000-00805f9b34fb"), true, {}};
  GattCharacteristic again;
  again.uuid = kNotify;
  again.properties = {CharProperty::Notify};
  other.characteristics = {again};
  EXPECT_EQ(rig.run(rig.peripheral->add_service(other)).error().message, "The service failed.");
  const auto second = rig.radio->characteristic("6f2a0003-5b1e-4a8a-9c3e-2d7b1e0c4a11");
  // Compares the objects, not the UUIDs: the lookup must now return the newer characteristic.
  ASSERT_NE(second, first);

  EXPECT_TRUE(rig.run(rig.peripheral->update_characteristic(kNotify, Bytes{2})).ok());
  const auto updates = rig.radio->updates();
  ASSERT_EQ(updates.size(), 2u);
  // "Sent" means that the system accepted the update, not that a central received it; at this
  // moment nobody is subscribed to the second characteristic.
  EXPECT_TRUE(updates[1].sent);
  // The phone is subscribed to the first characteristic only: the update no longer reaches it.
  EXPECT_EQ(phone->notifications(), std::vector<Bytes>{Bytes{1}});
  phone->subscribe(second);
  EXPECT_TRUE(rig.run(rig.peripheral->update_characteristic(kNotify, Bytes{3})).ok());
  // The value 2 stays missing: subscribing brings later updates, not earlier ones.
  EXPECT_EQ(phone->notifications(), (std::vector<Bytes>{Bytes{1}, Bytes{3}}));
  // The service of the failed add is gone, so its subscription gives no event.
  EXPECT_FALSE(rig.next_event(50ms).has_value());
}

TEST(VesselinkPeripheral, DeclinedNotificationIsSentAgainWhenThereIsRoom) {
  PeripheralRig rig;
  rig.make_ok();
  rig.publish();
  auto phone = rig.radio->connect_central("0B1C6A2E-4F5D-4C3B-9A8E-7D6C5B4A3921");
  phone->subscribe(rig.radio->characteristic("6f2a0003-5b1e-4a8a-9c3e-2d7b1e0c4a11"));
  ASSERT_TRUE(rig.next<BleEvent::SubscriptionUpdate>());
  // With room for one notification, the first update below fills the queue and the second is
  // declined.
  rig.radio->set_transmit_capacity(1);

  EXPECT_TRUE(rig.run(rig.peripheral->update_characteristic(kNotify, Bytes{1})).ok());
  auto& peripheral = *rig.peripheral;
  // -1 means still running, 0 failed and 1 succeeded. It is atomic because the worker writes it
  // while the test polls it.
  std::atomic<int> outcome{-1};
  auto second = [&]() -> rt::Task<void> {
    Bytes value{2};
    auto result = co_await peripheral.update_characteristic(kNotify, std::move(value));
    outcome = result.ok() ? 1 : 0;
  };
  rig.runtime.spawn(second());
  // The declined attempt is recorded too, so two entries mean that the second update has been
  // tried. Draining before that would leave nothing to resend.
  ASSERT_TRUE(eventually([&] { return rig.radio->updates().size() == 2; }));
  EXPECT_FALSE(rig.radio->updates()[1].sent);
  // The operation neither fails nor succeeds on a declined update but waits for room, up to the
  // confirmation limit.
  EXPECT_EQ(outcome, -1);
  rig.radio->drain_transmit_queue();
  ASSERT_TRUE(eventually([&] { return outcome != -1; }));
  EXPECT_EQ(outcome, 1);
  // The value 2 was offered twice but arrives once, and after 1.
  EXPECT_EQ(phone->notifications(), (std::vector<Bytes>{Bytes{1}, Bytes{2}}));

  // No room within the limit: not sent, and the operation says so.
  auto third = rig.run(rig.peripheral->update_characteristic(kNotify, Bytes{3}));
  // The resent 2 took the place that draining had freed, so the queue is full again, and this time
  // nobody drains it.
  ASSERT_FALSE(third.ok());
  EXPECT_EQ(third.error().kind, VesselinkErrorKind::CoreBluetooth);
  EXPECT_EQ(third.error().message, "Timeout waiting for event");
  EXPECT_EQ(phone->notifications().size(), 2u);
}

TEST(VesselinkPeripheral, DroppingTheLastPeripheralEndsTheThread) {
  PeripheralRig rig;
  rig.make_ok();
  // Also takes the first state report out of the queue. Left there, it would be returned by
  // receive_blocking() below in place of the end of the queue.
  rig.publish();
  // A weak pointer, so that the test does not keep the characteristic alive itself; it expires
  // once the last owner lets go.
  std::weak_ptr<tavrinel::platform::cb::Characteristic> cached =
      rig.radio->characteristic("6f2a0003-5b1e-4a8a-9c3e-2d7b1e0c4a11");
  ASSERT_FALSE(cached.expired());
  EXPECT_EQ(rig.radio->live_managers(), 1);

  rig.peripheral.reset();
  // The thread releases the system's manager, the delegate (closing the event queue) and the
  // cached characteristics.
  EXPECT_FALSE(rig.events->receive_blocking().has_value());
  // Polled, because the closed event queue shows only that its sender is gone; the other thread
  // may still be releasing the manager and the cache.
  EXPECT_TRUE(eventually([&] { return rig.radio->live_managers() == 0 && cached.expired(); }));
}

TEST(VesselinkPeripheral, WithoutARadioNothingCanBePublished) {
  using tavrinel::platform::cb::UnavailableBluetooth;
  // Built without the rig, which always uses the simulated radio. A denied authorization is
  // refused in the same way when there is no adapter at all.
  Host denied(std::make_shared<UnavailableBluetooth>(Authorization::Denied), kShortLimit);
  auto [denied_events, denied_receiver] = rt::channel<BleEvent>(8);
  auto refused = Peripheral::create(std::move(denied_events), denied);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind, VesselinkErrorKind::PermissionDenied);

  Host host(std::make_shared<UnavailableBluetooth>(Authorization::NotDetermined, "no BlueZ"),
            kShortLimit);
  auto [sender, receiver] = rt::channel<BleEvent>(8);
  auto made = Peripheral::create(std::move(sender), host);
  ASSERT_TRUE(made.ok());
  auto event = receiver.receive_blocking();
  // Even without an adapter the first state report comes, and it says "not powered"; an
  // application waiting for it does not hang.
  ASSERT_TRUE(event && std::holds_alternative<BleEvent::StateUpdate>(event->kind));
  EXPECT_FALSE(std::get<BleEvent::StateUpdate>(event->kind).powered);
  rt::Runtime runtime(1, 1);
  auto& peripheral = made.value();
  auto check = [&]() -> rt::Task<void> {
    auto powered = co_await peripheral.is_powered();
    EXPECT_FALSE(powered.value());
    const GattService service = helper_service();
    auto added = co_await peripheral.add_service(service);
    // The reason given to the constructor, "no BlueZ", is appended to the general text, and both
    // operations report it as their error message.
    EXPECT_EQ(added.error().message, "No Bluetooth adapter is available: no BlueZ");
    auto advertising = co_await peripheral.start_advertising("Mac", {});
    EXPECT_EQ(advertising.error().message, "No Bluetooth adapter is available: no BlueZ");
    Bytes value{1};
    // The failed add does not make a later update of its characteristic an error.
    EXPECT_TRUE((co_await peripheral.update_characteristic(kNotify, std::move(value))).ok());
  };
  // Blocks until the whole sequence is done, so the locals captured by reference outlive the
  // coroutine.
  runtime.block_on(check());
}

}  // namespace
}  // namespace vesselink::test
