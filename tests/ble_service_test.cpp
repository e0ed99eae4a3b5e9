// The Bluetooth LE service over the simulated radio: the start gate, set-up and its failures,
// the power wait, the advertising and status rules, the user's switch, the radio's power, the
// periodic check and the time limits of the package's operations.

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <stdexcept>

#include "src/runtime/panic.h"
#include "src/runtime/runtime.h"
#include "src/runtime/sleep.h"
#include "tests/ble_rig.h"

namespace tavrinel::test {
namespace {

using platform::cb::Authorization;
using platform::cb::ManagerState;
using Operation = SimulatedBluetooth::Operation;
using Confirmation = SimulatedBluetooth::Confirmation;

// The system writes UUIDs in upper case.
std::string upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  return out;
}

TEST(BleService, PublishesTheHelpersServiceAndAdvertisesTheNameCutByCharacters) {
  // 25 characters, the 20th of which takes two bytes.
  BleRig rig("Kitchen computer abüxyz o");
  rig.start_ready();
  EXPECT_TRUE(rig.wait_status(BleStatus::kOn));

  const auto services = rig.radio->services_added();
  ASSERT_EQ(services.size(), 1u);
  EXPECT_EQ(services[0].uuid, upper(kBleServiceUuid));
  EXPECT_TRUE(services[0].primary);
  ASSERT_TRUE(services[0].characteristics);
  const auto& characteristics = *services[0].characteristics;
  ASSERT_EQ(characteristics.size(), 3u);
  using vesselink::AttrPermission;
  using vesselink::CharProperty;
  using vesselink::permission_bit;
  using vesselink::property_bit;
  EXPECT_EQ(characteristics[0].uuid, upper(kBleWriteUuid));
  EXPECT_EQ(characteristics[0].properties,
            property_bit(CharProperty::Write) | property_bit(CharProperty::WriteWithoutResponse));
  EXPECT_EQ(characteristics[0].permissions, permission_bit(AttrPermission::Writeable));
  EXPECT_EQ(characteristics[1].uuid, upper(kBleNotifyUuid));
  EXPECT_EQ(characteristics[1].properties, property_bit(CharProperty::Notify));
  EXPECT_EQ(characteristics[1].permissions, permission_bit(AttrPermission::Readable));
  EXPECT_EQ(characteristics[2].uuid, upper(kBleInfoUuid));
  EXPECT_EQ(characteristics[2].properties, property_bit(CharProperty::Read));
  for (const auto& characteristic : characteristics) {
    EXPECT_FALSE(characteristic.value.has_value());
    EXPECT_TRUE(characteristic.descriptors.empty());
  }

  const auto starts = rig.radio->advertising_starts();
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0].local_name, "Kitchen computer abü");
  EXPECT_EQ(starts[0].service_uuids, std::vector<std::string>{upper(kBleServiceUuid)});
  EXPECT_EQ(ble_local_name("Kitchen computer üni and more"), "Kitchen computer üni");
  EXPECT_EQ(ble_local_name("Mac"), "Mac");
}

TEST(BleService, StartGateWaitsForTheUserBeforeTouchingTheRadio) {
  BleRig rig;
  rig.harness.state->set_ble_enabled(false);
  rig.start();
  rig.send_control(false);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(rig.radio->managers_made(), 0);
  EXPECT_EQ(rig.harness.state->ble_status(), BleStatus::kStarting);
  EXPECT_FALSE(rig.harness.state->ble_enabled());

  rig.send_control(true);
  ASSERT_TRUE(rig.wait_line("[ble] ready: powered=true allowed=true advertising=true"));
  EXPECT_TRUE(rig.harness.state->ble_enabled());
  EXPECT_TRUE(rig.wait_status(BleStatus::kOn));
  EXPECT_EQ(rig.radio->managers_made(), 1);
}

TEST(BleService, StartGateEndsWhenEverySenderIsGone) {
  BleRig rig;
  rig.harness.state->set_ble_enabled(false);
  rig.start();
  rig.control.reset();
  EXPECT_TRUE(eventually([&] { return rig.service_ended(); }));
  EXPECT_EQ(rig.radio->managers_made(), 0);
  EXPECT_TRUE(rig.lines().empty());
}

TEST(BleService, RadioOffAtStartThenOn) {
  struct Case {
    Authorization authorization;
    std::string ready;
    BleStatus status;
  };
  const Case cases[] = {
      {Authorization::AllowedAlways, "[ble] ready: powered=false allowed=true advertising=false",
       BleStatus::kOff},
      {Authorization::NotDetermined, "[ble] ready: powered=false allowed=false advertising=false",
       BleStatus::kDenied},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ready);
    BleRig rig;
    rig.timings.tick = 60'000ms;  // only the state update may turn the radio on here
    rig.radio->set_authorization(c.authorization);
    rig.radio->set_state(ManagerState::PoweredOff);
    rig.start();
    ASSERT_TRUE(rig.wait_line(c.ready)) << rig.joined_log();
    // 25 power checks, the manager's one state report, and the first tick's check.
    EXPECT_TRUE(eventually([&] { return rig.radio->state_reads() == 27; }))
        << rig.radio->state_reads();
    EXPECT_TRUE(rig.wait_status(c.status));
    EXPECT_TRUE(rig.radio->advertising_starts().empty());

    rig.radio->set_state(ManagerState::PoweredOn);
    EXPECT_TRUE(rig.wait_line("[ble] radio on"));
    EXPECT_TRUE(rig.wait_status(BleStatus::kOn));
    EXPECT_EQ(rig.radio->advertising_starts().size(), 1u);
  }
}

TEST(BleService, ThePeriodicCheckSeesTheRadioComeOnAndGoOff) {
  BleRig rig;
  rig.radio->set_state(ManagerState::PoweredOff);
  rig.timings.power_tries = 1;
  rig.start();
  ASSERT_TRUE(rig.wait_line("[ble] ready: powered=false allowed=true advertising=false"));
  // The manager's first state report is always written.
  ASSERT_TRUE(rig.wait_line("[ble] radio off"));
  // A radio that changes without a state report is noticed by the tick.
  rig.radio->set_state(ManagerState::PoweredOn, false);
  ASSERT_TRUE(rig.wait_status(BleStatus::kOn));
  EXPECT_EQ(rig.count_lines("[ble] radio on"), 1);
  EXPECT_EQ(rig.radio->advertising_starts().size(), 1u);

  rig.radio->set_state(ManagerState::PoweredOff, false);
  EXPECT_TRUE(eventually([&] { return rig.count_lines("[ble] radio off") == 2; }));
  EXPECT_TRUE(rig.wait_status(BleStatus::kOff));
  EXPECT_EQ(rig.radio->advertising_stops(), 1);
  // Ticks that see no change do nothing.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(rig.count_lines("[ble] radio off"), 2);
  EXPECT_EQ(rig.radio->advertising_starts().size(), 1u);
}

TEST(BleService, TheRadioPoweringDownDropsEveryLink) {
  BleRig rig;
  rig.timings.tick = 60'000ms;
  auto sessions = std::make_shared<FakeSessions>();
  rig.start_ready(sessions);
  BlePhoneLink a = rig.phone(kPhoneA, 1);
  BlePhoneLink b = rig.phone(kPhoneB, 2);
  a.send("x");
  b.send("y");
  ASSERT_TRUE(eventually([&] { return sessions->texts().size() == 2; }));

  rig.radio->set_state(ManagerState::PoweredOff);
  EXPECT_TRUE(rig.wait_line("[ble] radio off"));
  EXPECT_TRUE(rig.wait_status(BleStatus::kOff));
  EXPECT_TRUE(eventually([&] { return sessions->count_ended() == 2; }));
  EXPECT_EQ(rig.radio->advertising_stops(), 1);
}

TEST(BleService, SwitchingBluetoothOffStopsAdvertisingAndDropsTheLinks) {
  BleRig rig;
  auto sessions = std::make_shared<FakeSessions>();
  rig.start_ready(sessions);
  BlePhoneLink a = rig.phone(kPhoneA, 1);
  BlePhoneLink b = rig.phone(kPhoneB, 2);
  a.send("x");
  b.send("y");
  ASSERT_TRUE(eventually([&] { return sessions->texts().size() == 2; }));

  rig.send_control(false);
  EXPECT_TRUE(eventually([&] { return sessions->count_ended() == 2; }));
  EXPECT_EQ(rig.radio->advertising_stops(), 1);
  EXPECT_FALSE(rig.harness.state->ble_enabled());
  // The radio is still on.
  EXPECT_EQ(rig.harness.state->ble_status(), BleStatus::kOn);

  // Writes are acknowledged and start nothing; the info still answers.
  const std::size_t lines = rig.lines().size();
  a.send("again");
  EXPECT_TRUE(rig.read_info(kPhoneA, 0).has_value());
  EXPECT_EQ(sessions->count_started(), 2);
  EXPECT_EQ(rig.lines().size(), lines);

  rig.send_control(true);
  EXPECT_TRUE(eventually([&] { return rig.radio->advertising_starts().size() == 2; }));
  EXPECT_TRUE(rig.harness.state->ble_enabled());
  a.send("back");
  EXPECT_TRUE(eventually([&] { return sessions->count_started() == 3; }));
}

TEST(BleService, FailedAdvertisingIsUnavailableAndRetriedAtEachTick) {
  BleRig rig;
  rig.radio->set_confirmation(Operation::StartAdvertising, Confirmation::Error, "busy");
  rig.start();
  ASSERT_TRUE(rig.wait_line("[ble] ready: powered=true allowed=true advertising=false"));
  EXPECT_TRUE(rig.wait_status(BleStatus::kUnavailable));
  ASSERT_TRUE(eventually([&] { return rig.radio->advertising_starts().size() >= 3; }));
  // Its state is unknown after a failure: it is stopped before every retry.
  EXPECT_GE(rig.radio->advertising_stops(), 2);
  EXPECT_EQ(rig.harness.state->ble_status(), BleStatus::kUnavailable);

  rig.radio->set_confirmation(Operation::StartAdvertising, Confirmation::Ok);
  EXPECT_TRUE(rig.wait_status(BleStatus::kOn));
  const auto starts = rig.radio->advertising_starts().size();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(rig.radio->advertising_starts().size(), starts);
}

TEST(BleService, SetUpFailuresEndTheService) {
  struct Case {
    std::string name;
    std::function<void(SimulatedBluetooth&)> prepare;
    std::string line;
  };
  const Case cases[] = {
      {"denied", [](SimulatedBluetooth& radio) { radio.set_authorization(Authorization::Denied); },
       "bluetooth unavailable: **Vesselink PermissionDenied Error**\n\n"
       "\t<Vesselink PermissionDenied Error>:\n\t\t<Vesselink PermissionDenied Error>"},
      {"add fails",
       [](SimulatedBluetooth& radio) {
         radio.set_confirmation(Operation::AddService, Confirmation::Error, "no room");
       },
       "bluetooth service failed: **Vesselink CoreBluetooth Error**\n\n"
       "\t<Vesselink CoreBluetooth Error>:\n\t\tno room"},
      {"add hangs",
       [](SimulatedBluetooth& radio) {
         radio.set_confirmation(Operation::AddService, Confirmation::Never);
       },
       "[ble] add service timed out"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BleRig rig;
    c.prepare(*rig.radio);
    rig.start();
    ASSERT_TRUE(eventually([&] { return rig.service_ended(); })) << rig.joined_log();
    EXPECT_EQ(rig.lines(), std::vector<std::string>{c.line});
    EXPECT_EQ(rig.harness.state->ble_status(), BleStatus::kUnavailable);
    // Sending on BleControl fails from now on.
    EXPECT_FALSE(rig.control->send_blocking(true));
  }
}

TEST(BleService, OperationsThatHangTimeOut) {
  // The package waits longer for the system's confirmation than the service waits for the
  // package, so a start of advertising that is never confirmed holds the manager, and the power
  // check queued behind it times out too.
  BleRig rig("Mac", 4000ms);
  rig.timings.tick = 200ms;
  rig.radio->set_confirmation(Operation::StartAdvertising, Confirmation::Never);
  rig.start();
  ASSERT_TRUE(rig.wait_line("[ble] start advertising timed out"));
  ASSERT_TRUE(rig.wait_line("[ble] ready: powered=true allowed=true advertising=false"));
  EXPECT_TRUE(rig.wait_status(BleStatus::kUnavailable));
  EXPECT_TRUE(rig.wait_line("[ble] power check timed out")) << rig.joined_log();
  // A time-out changes nothing: the radio still counts as on, never as off.
  EXPECT_FALSE(rig.has_line("[ble] radio off"));
  EXPECT_NE(rig.harness.state->ble_status(), BleStatus::kOff);
}

// Counts the end of an operation's frame, however it ends: completed, thrown or cancelled.
struct EndMark {
  std::shared_ptr<std::atomic<int>> ended;
  ~EndMark() { ++*ended; }
};

rt::Task<vesselink::VesselinkResult<bool>> operation(std::chrono::milliseconds takes, bool throws,
                                                     std::shared_ptr<std::atomic<int>> ended) {
  const EndMark mark{std::move(ended)};
  if (takes > 0ms) {
    co_await rt::sleep_for(takes);
  }
  if (throws) {
    throw std::runtime_error("the package broke");
  }
  co_return true;
}

TEST(BleService, TheWaitForOneOperationOfThePackage) {
  // Far longer than the operation that ends within it takes, even on a loaded machine.
  constexpr auto kLimit = 2s;
  struct Case {
    std::string name;
    std::chrono::milliseconds takes;
    bool throws;
    bool completes;  // a result comes back; otherwise nothing, after the time-out line
  };
  const Case cases[] = {
      {"at once", 0ms, false, true},
      {"within the limit", 30ms, false, true},
      {"never", std::chrono::hours(1), false, false},
      {"throws", 0ms, true, false},
  };
  // Only an exception is a fault worth a crash-log entry; the cancellation at the limit is not.
  std::mutex reported_mutex;
  std::vector<std::string> reported;
  set_panic_hook([&](const PanicInfo& info) {
    std::lock_guard lock(reported_mutex);
    reported.push_back(info.message.value_or(""));
  });
  rt::Runtime runtime;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> lines;
    const BleLog log = [&lines](std::string_view line) { lines.emplace_back(line); };
    const auto ended = std::make_shared<std::atomic<int>>(0);
    const auto start = std::chrono::steady_clock::now();
    const auto result = runtime.block_on(
        with_ble_timeout<bool>("probe", operation(c.takes, c.throws, ended), kLimit, log));
    const auto took = std::chrono::steady_clock::now() - start;
    if (c.completes) {
      ASSERT_TRUE(result.has_value());
      EXPECT_TRUE(result->ok() && result->value());
      EXPECT_TRUE(lines.empty());
    } else {
      EXPECT_FALSE(result.has_value());
      EXPECT_EQ(lines, std::vector<std::string>{"[ble] probe timed out"});
      EXPECT_GE(took, kLimit);
    }
    // An operation still running at the limit is cancelled, not left behind for an hour.
    EXPECT_TRUE(eventually([&] { return ended->load() == 1; }));
    std::lock_guard lock(reported_mutex);
    if (c.throws) {
      ASSERT_EQ(reported.size(), 1u);
      EXPECT_NE(reported[0].find("the package broke"), std::string::npos) << reported[0];
    } else {
      EXPECT_TRUE(reported.empty()) << reported[0];
    }
    reported.clear();
  }
  set_panic_hook({});
}

}  // namespace
}  // namespace tavrinel::test
