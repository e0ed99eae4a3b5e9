// The package's delegate against the simulated radio: subscriptions, reads and writes of
// centrals become events on the application's queue, one at a time, each answered before the
// system delivers anything else; the queue of the system's delegate calls really blocks.

#include <gtest/gtest.h>

#include <future>

#include "tests/vendor/vesselink/peripheral_rig.h"

namespace vesselink::test {
namespace {

constexpr std::string_view kPhone = "0B1C6A2E-4F5D-4C3B-9A8E-7D6C5B4A3921";
constexpr std::string_view kWriteText = "6f2a0002-5b1e-4a8a-9c3e-2d7b1e0c4a11";
constexpr std::string_view kNotifyText = "6f2a0003-5b1e-4a8a-9c3e-2d7b1e0c4a11";
constexpr std::string_view kInfoText = "6f2a0004-5b1e-4a8a-9c3e-2d7b1e0c4a11";

template <class T>
bool ready(const std::future<T>& future, std::chrono::milliseconds wait = 0ms) {
  return future.wait_for(wait) == std::future_status::ready;
}

class VesselinkDelegate : public ::testing::Test {
 protected:
  void SetUp() override {
    rig.make_ok();
    rig.publish();
    phone = rig.radio->connect_central(std::string(kPhone));
    write = rig.radio->characteristic(kWriteText);
    notify = rig.radio->characteristic(kNotifyText);
    info = rig.radio->characteristic(kInfoText);
  }

  PeripheralRig rig;
  std::shared_ptr<SimulatedCentral> phone;
  std::shared_ptr<tavrinel::platform::cb::Characteristic> write, notify, info;
};

TEST_F(VesselinkDelegate, SubscriptionsNameCentralServiceAndCharacteristic) {
  phone->subscribe(notify);
  phone->unsubscribe(notify);
  auto subscribed = rig.next<BleEvent::SubscriptionUpdate>();
  auto left = rig.next<BleEvent::SubscriptionUpdate>();
  ASSERT_TRUE(subscribed && left);
  EXPECT_TRUE(subscribed->subscribed);
  EXPECT_EQ(subscribed->request.central, kPhone);
  EXPECT_EQ(subscribed->request.service, kService);
  EXPECT_EQ(subscribed->request.characteristic, kNotify);
  EXPECT_FALSE(left->subscribed);
  EXPECT_EQ(left->request.characteristic, kNotify);
}

TEST_F(VesselinkDelegate, ReadsAreAnsweredWithTheApplicationsBytesAndResult) {
  struct Case {
    std::optional<ReadResponse> response;  // nullopt: the responder is dropped
    std::uint8_t code;
    std::optional<Bytes> value;
  };
  const Case cases[] = {
      {ReadResponse{Bytes{'o', 'k'}, AttResult::Success}, 0, Bytes{'o', 'k'}},
      {ReadResponse{Bytes{'x'}, AttResult::InvalidOffset}, 7, Bytes{'x'}},
      {ReadResponse{Bytes{}, AttResult::RequestNotSupported}, 6, Bytes{}},
      {ReadResponse{Bytes{}, AttResult::UnlikelyError}, 14, Bytes{}},
      {std::nullopt, 1, std::nullopt},
  };
  for (const auto& c : cases) {
    auto answer = phone->read(info, 3);
    auto read = rig.next<BleEvent::ReadRequest>();
    ASSERT_TRUE(read);
    EXPECT_EQ(read->offset, 3u);
    EXPECT_EQ(read->request.central, kPhone);
    EXPECT_EQ(read->request.characteristic, kInfo);
    EXPECT_FALSE(ready(answer));
    if (c.response) {
      read->responder.send(*c.response);
    } else {
      auto dropped = std::move(read->responder);
    }
    const auto got = answer.get();
    EXPECT_EQ(got.code, c.code);
    EXPECT_EQ(got.value, c.value);
  }
}

TEST_F(VesselinkDelegate, OneWriteCallbackIsOneWrite) {
  struct Case {
    std::vector<SimulatedCentral::Write> writes;
    std::optional<Bytes> event_value;  // nullopt: no event
    std::uint64_t event_offset;
    std::uint8_t code;
  };
  const Case cases[] = {
      // A long write in three parts: joined in order, one event, one answer.
      {{{write, Bytes{1, 2, 3}, 0}, {write, Bytes{4, 5}, 3}, {write, Bytes{6}, 5}},
       Bytes{1, 2, 3, 4, 5, 6},
       0,
       0},
      // A write that starts later keeps its offset.
      {{{write, Bytes{7}, 4}, {write, Bytes{8}, 5}}, Bytes{7, 8}, 4, 0},
      // A nil value is no bytes.
      {{{write, std::nullopt, 0}}, Bytes{}, 0, 0},
      // Parts that do not follow on from each other: one "invalid offset", no event.
      {{{write, Bytes{1, 2}, 0}, {write, Bytes{3}, 5}}, std::nullopt, 0, 7},
      {{{write, Bytes{1, 2}, 0}, {info, Bytes{3}, 2}}, std::nullopt, 0, 7},
  };
  for (const auto& c : cases) {
    const auto responses_before = rig.radio->responses().size();
    auto answer = phone->write(c.writes);
    if (c.event_value) {
      auto written = rig.next<BleEvent::WriteRequest>();
      ASSERT_TRUE(written);
      EXPECT_EQ(written->value, *c.event_value);
      EXPECT_EQ(written->offset, c.event_offset);
      EXPECT_EQ(written->request.characteristic, kWrite);
      EXPECT_EQ(written->request.central, kPhone);
      written->responder.send(AttResult::Success);
    }
    EXPECT_EQ(answer.get(), c.code);
    EXPECT_EQ(rig.radio->responses().size(), responses_before + 1);
  }
  EXPECT_FALSE(rig.next_event(50ms).has_value());
}

TEST_F(VesselinkDelegate, WritesComeOneAtATimeEachAnsweredBeforeTheNext) {
  auto first = phone->write({{write, Bytes{1}, 0}});
  auto second = phone->write({{write, Bytes{2}, 0}});
  auto third = phone->write({{write, Bytes{3}, 0}});
  auto one = rig.next<BleEvent::WriteRequest>();
  ASSERT_TRUE(one);
  EXPECT_EQ(one->value, Bytes{1});
  // The system's queue waits for this answer: the next write is not delivered meanwhile.
  EXPECT_FALSE(rig.next_event(100ms).has_value());
  EXPECT_FALSE(ready(second));
  one->responder.send(AttResult::Success);
  EXPECT_EQ(first.get(), 0);

  auto two = rig.next<BleEvent::WriteRequest>();
  ASSERT_TRUE(two);
  EXPECT_EQ(two->value, Bytes{2});
  {
    // Dropped unanswered: "invalid handle".
    auto dropped = std::move(two->responder);
  }
  EXPECT_EQ(second.get(), 1);

  auto three = rig.next<BleEvent::WriteRequest>();
  ASSERT_TRUE(three);
  three->responder.send(AttResult::RequestNotSupported);
  EXPECT_EQ(third.get(), 6);
}

TEST_F(VesselinkDelegate, AnUnansweredRequestBlocksEveryLaterCallback) {
  auto answer = phone->read(info, 0);
  auto read = rig.next<BleEvent::ReadRequest>();
  ASSERT_TRUE(read);
  // While the read waits, neither a subscription nor a confirmation gets through: adding a
  // service times out.
  phone->subscribe(notify);
  const GattService service{uuid("0000180f-0000-1000-8000-00805f9b34fb"), true, {}};
  auto added = rig.run(rig.peripheral->add_service(service));
  ASSERT_FALSE(added.ok());
  EXPECT_EQ(added.error().message, "Timeout waiting for event");
  EXPECT_FALSE(rig.next_event(50ms).has_value());

  read->responder.send(ReadResponse{Bytes{'i'}, AttResult::Success});
  EXPECT_EQ(answer.get().code, 0);
  auto subscribed = rig.next<BleEvent::SubscriptionUpdate>();
  ASSERT_TRUE(subscribed);
  EXPECT_TRUE(subscribed->subscribed);
}

TEST(VesselinkDelegateQueue, AFullEventQueueDelaysEvents) {
  PeripheralRig rig;
  // Room for one event: the first state report fills it.
  rig.make_ok(1);
  rig.publish();
  rig.radio->set_state(tavrinel::platform::cb::ManagerState::PoweredOn);
  auto phone = rig.radio->connect_central(std::string(kPhone));
  const auto notify = rig.radio->characteristic(kNotifyText);
  phone->subscribe(notify);
  phone->unsubscribe(notify);

  // The subscription waits until the state report was taken; then each follows in order, none
  // lost.
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(rig.next<BleEvent::StateUpdate>());
  auto subscribed = rig.next<BleEvent::SubscriptionUpdate>();
  auto left = rig.next<BleEvent::SubscriptionUpdate>();
  ASSERT_TRUE(subscribed && left);
  EXPECT_TRUE(subscribed->subscribed);
  EXPECT_FALSE(left->subscribed);
  EXPECT_FALSE(rig.next_event(50ms).has_value());
}

TEST_F(VesselinkDelegate, RequestsThatCanGetNoEventAreAnsweredAtOnce) {
  // A characteristic whose service is gone (its add failed): reads and writes get "invalid
  // handle", subscriptions nothing.
  rig.radio->set_confirmation(SimulatedBluetooth::Operation::AddService,
                              SimulatedBluetooth::Confirmation::Error, "Failed.");
  GattService orphan{uuid("0000180f-0000-1000-8000-00805f9b34fb"), true, {}};
  GattCharacteristic lost;
  lost.uuid = uuid("00002a19-0000-1000-8000-00805f9b34fb");
  orphan.characteristics = {lost};
  ASSERT_FALSE(rig.run(rig.peripheral->add_service(orphan)).ok());
  // The failure is confirmed from inside the system's delegate call, which holds the service
  // until it returns.
  rig.radio->settle();
  const auto gone = rig.radio->characteristic("2A19");
  ASSERT_TRUE(gone);
  ASSERT_FALSE(gone->service());
  phone->subscribe(gone);
  EXPECT_EQ(phone->read(gone, 0).get().code, 1);
  EXPECT_EQ(phone->write({{gone, Bytes{1}, 0}}).get(), 1);
  // A write whose later part is gone is refused whole.
  EXPECT_EQ(phone->write({{write, Bytes{1}, 0}, {gone, Bytes{2}, 1}}).get(), 1);
  EXPECT_FALSE(rig.next_event(50ms).has_value());

  // The application's queue is closed: nobody can answer.
  rig.events.reset();
  EXPECT_EQ(phone->read(info, 0).get().code, 14);
  EXPECT_EQ(phone->write({{write, Bytes{1}, 0}}).get(), 14);
}

}  // namespace
}  // namespace vesselink::test
