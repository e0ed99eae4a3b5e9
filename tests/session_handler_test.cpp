// The key agreement and the commands of a session, driven by the test phone.

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <ostream>
#include <span>
#include <string>

#include "src/runtime/wait_list.h"
#include "testing/bound_session.h"

namespace tavrinel::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

TEST_F(BoundSession, HelloBindsThePhoneAndSendsWelcomeThenNow) {
  NowPlaying playing;
  playing.title = "Song";
  playing.volume = 40;
  harness.now_playing.send(playing);
  link.emplace(harness.open_link(Transport::Bluetooth));
  device_id = *harness.pair(phone, *link);
  harness.media_refresh->try_take();

  link->send(phone.hello());
  ASSERT_TRUE(phone.read_hello_ack(*link->receive()));
  // The phone opens each box with its own counter: "welcome" with 0, "now" with 1.
  EXPECT_EQ(*harness.open_next(phone, *link), json({{"name", "Mac"},
                                                    {"os", "macos"},
                                                    {"proto", 2},
                                                    {"t", "welcome"},
                                                    {"version", "1.0.0"}}));
  EXPECT_EQ(*harness.open_next(phone, *link), json({{"app", nullptr},
                                                    {"artist", nullptr},
                                                    {"muted", nullptr},
                                                    {"playing", nullptr},
                                                    {"t", "now"},
                                                    {"title", "Song"},
                                                    {"volume", 40}}));
  EXPECT_EQ(phone.receive_counter(), 2u);
  EXPECT_TRUE(harness.media_refresh->try_take()) << "the poller was not nudged";

  auto status = harness.state->status();
  ASSERT_EQ(status.devices.size(), 1u);
  EXPECT_TRUE(status.devices[0].connected);
  EXPECT_EQ(status.devices[0].via, "bluetooth");

  link->close();
  EXPECT_TRUE(link->wait_ended());
  EXPECT_FALSE(harness.state->status().devices[0].connected);
}

TEST_F(BoundSession, ASecondHelloReplacesTheKeysAndRestartsBothCounters) {
  bind();
  expect_pong();
  expect_pong();
  ASSERT_EQ(phone.send_counter(), 2u);

  link->send(phone.hello());
  ASSERT_TRUE(phone.read_hello_ack(*link->receive()));
  EXPECT_EQ((*harness.open_next(phone, *link))["t"], "welcome");
  EXPECT_EQ((*harness.open_next(phone, *link))["t"], "now");
  EXPECT_EQ(phone.send_counter(), 0u);
  expect_pong();
}

TEST_F(BoundSession, AHelloForAnotherPhoneMovesTheLinksConnectionRecord) {
  bind();
  TestPhone other("Other phone");
  auto pairing = harness.open_link(Transport::Wifi);
  ASSERT_TRUE(harness.pair(other, pairing));

  // Without this, the first phone would show as connected until it connects again.
  auto connected = harness.connect(other, *link);
  ASSERT_TRUE(connected) << connected.error().message;
  for (const DeviceRow& row : harness.state->status().devices) {
    EXPECT_EQ(row.connected, row.id == *other.device_id()) << row.name;
  }
}

// A link that spoke for a phone whose record another link holds by now leaves that record when it
// speaks for another phone, and when it ends.
TEST_F(BoundSession, AHelloForAnotherPhoneLeavesARecordThatAnotherLinkHolds) {
  bind();
  TestPhone other("Other phone");
  auto pairing = harness.open_link(Transport::Wifi);
  ASSERT_TRUE(harness.pair(other, pairing));
  const auto connected = [&](const std::string& id) -> std::optional<std::string> {
    for (const DeviceRow& row : harness.state->status().devices) {
      if (row.id == id) {
        return row.via;
      }
    }
    return std::nullopt;
  };

  // The first phone connects again over Bluetooth: its record is the new link's.
  auto bluetooth = harness.open_link(Transport::Bluetooth);
  ASSERT_TRUE(harness.connect(phone, bluetooth));
  EXPECT_EQ(connected(device_id), "bluetooth");

  // The old link now speaks for the other phone.
  ASSERT_TRUE(harness.connect(other, *link));
  EXPECT_EQ(connected(device_id), "bluetooth");
  EXPECT_EQ(connected(*other.device_id()), "wifi");

  link->close();
  ASSERT_TRUE(link->wait_ended());
  EXPECT_EQ(connected(device_id), "bluetooth");
  EXPECT_EQ(connected(*other.device_id()), std::nullopt);
  bluetooth.close();
  ASSERT_TRUE(bluetooth.wait_ended());
  EXPECT_EQ(connected(device_id), std::nullopt);
}

TEST_F(BoundSession, HelloUpdatesLastSeen) {
  bind();
  const auto last_seen = [&] { return harness.state->find_device(device_id)->last_seen; };
  const std::uint64_t paired_at = last_seen();
  harness.state_clock->advance(std::chrono::hours(5));
  // "now" comes after the record was updated.
  ASSERT_TRUE(harness.connect(phone, *link));
  EXPECT_EQ(last_seen(), paired_at + 5 * 3600);
}

// A save of the paired phones that stands (a slow disk) until the test lets it go. It notes
// whether it ran on a worker of the run time, and then does not stand, so that the test fails
// instead of hanging.
class StandingSaves {
 public:
  DeviceSaver saver() {
    return [this](const std::filesystem::path&, std::span<const Device> devices) {
      std::unique_lock lock(mutex_);
      on_worker_ = on_worker_ || rt::detail::is_worker_thread();
      changed_.wait_for(lock, kHangGuard, [&] { return !standing_ || on_worker_; });
      last_ = std::vector<Device>(devices.begin(), devices.end());
      return true;
    };
  }
  void stand(bool on) {
    std::lock_guard lock(mutex_);
    standing_ = on;
    changed_.notify_all();
  }
  bool ran_on_worker() {
    std::lock_guard lock(mutex_);
    return on_worker_;
  }
  std::vector<Device> last() {
    std::lock_guard lock(mutex_);
    return last_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool standing_ = false;
  bool on_worker_ = false;
  std::vector<Device> last_;
};

// A phone that comes back has its last contact saved, and the save may take its time: meanwhile
// the phone gets its whole greeting and another phone its pong, since the save runs on none of
// the run time's threads. The save then writes what the state holds.
TEST(SessionSaves, ASlowSaveHoldsUpNoPhone) {
  StandingSaves saves;
  SessionHarness harness({}, "Mac", 2, saves.saver());
  TestPhone ana("Ana's phone");
  TestPhone ben("Ben's phone");
  auto ana_link = harness.open_link(Transport::Wifi);
  auto ben_link = harness.open_link(Transport::Wifi);
  ASSERT_TRUE(harness.pair_and_connect(ana, ana_link));
  ASSERT_TRUE(harness.pair_and_connect(ben, ben_link));
  ASSERT_TRUE(harness.state->flush_saves(kHangGuard));

  saves.stand(true);
  harness.state_clock->advance(std::chrono::hours(1));
  for (int round = 0; round < 3; ++round) {
    auto again = harness.open_link(Transport::Wifi);
    auto connected = harness.connect(ana, again);
    ASSERT_TRUE(connected) << connected.error().message;
    ben_link.send(ben.command({{"t", "ping"}}));
    EXPECT_EQ(*harness.open_next(ben, ben_link), json({{"t", "pong"}}));
    again.close();
    EXPECT_TRUE(again.wait_ended());
  }
  EXPECT_FALSE(saves.ran_on_worker()) << "the device file was written on a worker";

  saves.stand(false);
  ASSERT_TRUE(harness.state->flush_saves(kHangGuard));
  EXPECT_EQ(saves.last(), harness.state->devices());
}

// Old session keys are gone from the record once a second "hello" replaces them: neither key is
// left in its bytes, and a box sealed with the old keys no longer opens.
TEST(SessionKeysReplaced, ASecondHelloWipesTheOldKeys) {
  SessionHarness harness;
  TestPhone phone("Ana's phone");
  auto pairing = harness.open_link(Transport::Wifi);
  ASSERT_TRUE(harness.pair(phone, pairing));

  auto [to_session, incoming] = rt::channel<std::string>(kLinkQueueCapacity);
  auto [outgoing, replies] = rt::channel<std::string>(kLinkQueueCapacity);
  Session session(
      SessionLink{harness.ctx, Transport::Wifi, std::move(incoming), std::move(outgoing)});
  const auto handle = [&](const std::string& text) {
    auto message = parse_plain(text);
    EXPECT_TRUE(message) << text;
    return harness.runtime.block_on(handle_message(session, std::move(message).value()));
  };
  ASSERT_TRUE(handle(phone.hello()));
  ASSERT_TRUE(session.keys);
  SessionKeys old_phone_side{session.keys->helper_ephemeral_public,
                             session.keys->receive_key.clone(), session.keys->send_key.clone(),
                             session.keys->receive_counter, session.keys->send_counter};

  ASSERT_TRUE(handle(phone.hello()));
  const auto* record = reinterpret_cast<const std::uint8_t*>(&session);
  const std::span<const std::uint8_t> record_bytes(record, sizeof session);
  for (const Secret32* old_key : {&old_phone_side.send_key, &old_phone_side.receive_key}) {
    const auto found = std::search(record_bytes.begin(), record_bytes.end(),
                                   old_key->span().begin(), old_key->span().end());
    EXPECT_EQ(found, record_bytes.end()) << "an old key is still in the record";
  }
  const Bytes stale = seal_box_next(old_phone_side, write_message({{"t", "ping"}}));
  EXPECT_FALSE(handle(write_message({{"t", "x"}, {"c", base64_encode(stale)}})));
}

struct HelloCase {
  const char* name;
  std::function<std::string(SessionHarness&, TestPhone&, const std::string& id)> hello;
  std::optional<PhoneError> error;  // none: accepted
};

// Test names show the case's name, not its bytes.
void PrintTo(const HelloCase& row, std::ostream* out) {
  *out << row.name;
}

class SessionHello : public testing::TestWithParam<HelloCase> {};

std::string hello_with_e(const std::string& id, const std::string& e) {
  return write_message({{"t", "hello"}, {"id", id}, {"e", e}});
}

TEST_P(SessionHello, AreAnsweredAsTheVersionAndTheStoredKeyAllow) {
  SessionHarness harness;
  TestPhone phone;
  auto pairing = harness.open_link(Transport::Wifi);
  const auto id = harness.pair(phone, pairing);
  ASSERT_TRUE(id);

  auto link = harness.open_link(Transport::Wifi);
  link.send(GetParam().hello(harness, phone, *id));
  if (!GetParam().error) {
    auto ack = link.receive();
    ASSERT_TRUE(ack);
    EXPECT_TRUE(phone.read_hello_ack(*ack));
    return;
  }
  auto error = harness.read_next(link, "error");
  ASSERT_TRUE(error) << error.error().message;
  const PhoneErrorText expected = phone_error_text(*GetParam().error);
  EXPECT_EQ((*error)["code"], expected.code);
  EXPECT_EQ((*error)["msg"], expected.msg);
  EXPECT_FALSE(link.receive());
  EXPECT_TRUE(link.wait_ended());
  EXPECT_FALSE(harness.state->status().devices[0].connected);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, SessionHello,
    testing::Values(
        HelloCase{"Version2", [](auto&, TestPhone& p, auto& id) { return p.hello(id, 2); },
                  std::nullopt},
        HelloCase{"LaterVersion", [](auto&, TestPhone& p, auto& id) { return p.hello(id, 9); },
                  std::nullopt},
        HelloCase{"VersionAbsent",
                  [](auto&, TestPhone& p, auto& id) {
                    auto hello = json::parse(p.hello(id));
                    hello.erase("v");
                    return write_message(hello);
                  },
                  std::nullopt},
        HelloCase{"OldVersion", [](auto&, TestPhone& p, auto& id) { return p.hello(id, 1); },
                  PhoneError::UpdateApp},
        HelloCase{"UnknownId",
                  [](auto&, TestPhone& p, auto&) { return p.hello("0123456789abcdef"); },
                  PhoneError::UnpairedHello},
        HelloCase{"StoredKeyNot32Bytes",
                  [](SessionHarness& h, TestPhone& p, auto&) {
                    return p.hello(h.state->add_device("Old", "AAAA").id);
                  },
                  PhoneError::UnpairedHello},
        HelloCase{"EphemeralNot32Bytes",
                  [](auto&, TestPhone&, auto& id) {
                    return hello_with_e(id, base64_encode(Bytes(33, 5)));
                  },
                  PhoneError::UnpairedHello},
        // Every key agreement with this phone key gives all zeros.
        HelloCase{"EphemeralOfLowOrder",
                  [](auto&, TestPhone&, auto& id) {
                    return hello_with_e(id, base64_encode(Bytes(32, 0)));
                  },
                  PhoneError::UnpairedHello}),
    [](const testing::TestParamInfo<HelloCase>& info) { return info.param.name; });

TEST(SessionBox, XBeforeHelloEndsTheSessionSilently) {
  SessionHarness harness;
  TestPhone phone;
  auto link = harness.open_link(Transport::Wifi);
  ASSERT_TRUE(harness.pair(phone, link));
  link.send(write_message({{"t", "x"}, {"c", base64_encode(Bytes(40, 1))}}));
  EXPECT_FALSE(link.receive());
  EXPECT_TRUE(link.wait_ended());
}

struct BadBox {
  const char* name;
  std::function<std::string(TestPhone&)> x;
};

// Test names show the case's name, not its bytes.
void PrintTo(const BadBox& row, std::ostream* out) {
  *out << row.name;
}

class SessionUnopenableBox : public BoundSession, public testing::WithParamInterface<BadBox> {};

TEST_P(SessionUnopenableBox, EndsTheSessionSilently) {
  bind();
  link->send(GetParam().x(phone));
  expect_ended_silently();
}

std::string x_with(std::string c) {
  return write_message({{"t", "x"}, {"c", std::move(c)}});
}

INSTANTIATE_TEST_SUITE_P(
    Rows, SessionUnopenableBox,
    testing::Values(
        BadBox{"NotBase64", [](TestPhone&) { return x_with("not base64"); }},
        BadBox{"ShorterThanTheTag", [](TestPhone&) { return x_with(base64_encode(Bytes(15, 0))); }},
        BadBox{"WrongTag", [](TestPhone&) { return x_with(base64_encode(Bytes(60, 0))); }},
        // Sealed for counter 1 while the helper expects 0.
        BadBox{"LaterCounter",
               [](TestPhone& phone) {
                 phone.command({{"t", "ping"}});
                 return phone.command({{"t", "ping"}});
               }}),
    [](const testing::TestParamInfo<BadBox>& info) { return info.param.name; });

TEST_F(BoundSession, ABoxWithoutAKnownCommandIsIgnoredAndItsCounterUsed) {
  bind();
  link->send(phone.command({{"t", "teleport"}}));
  link->send(phone.command({{"t", "open"}}));
  link->send(phone.command_text("not json"));
  // The ping carries counter 3: it opens only if the ignored boxes advanced the counter.
  expect_pong();
  EXPECT_EQ(harness.catalogue->jobs_started(), 0);
}

TEST_F(BoundSession, ARePairedPhoneIsToldItWasRemovedAtItsNextBox) {
  bind();
  // Pairing the same key again replaces the record (and its id) without a removal notice.
  auto other = harness.open_link(Transport::Wifi);
  ASSERT_TRUE(harness.pair(phone, other));
  ASSERT_FALSE(harness.state->has_device(device_id));

  link->send(phone.command({{"t", "ping"}}));
  auto error = harness.read_next(*link, "error");
  ASSERT_TRUE(error) << error.error().message;
  EXPECT_EQ((*error)["code"], "unpaired");
  EXPECT_EQ((*error)["msg"], phone_error_text(PhoneError::UnpairedRemoved).msg);
  expect_ended_silently();
}

TEST_F(BoundSession, ForgetRemovesThePhoneAndItsOtherLinksHearRemoved) {
  Secret32 key;
  system_random(key.span());
  phone = TestPhone("Ana's phone", key.clone());
  bind();
  TestPhone second_phone("Ana's phone", key.clone());
  second_phone.set_paired(device_id, harness.ctx->identity_public);
  auto second = harness.open_link(Transport::Bluetooth);
  ASSERT_TRUE(harness.connect(second_phone, second));

  link->send(phone.command({{"t", "forget"}}));
  expect_ended_silently();
  EXPECT_FALSE(harness.state->has_device(device_id));

  // "removed" is sealed like any boxed message, with the next counter of that link.
  auto removed = harness.open_next(second_phone, second);
  ASSERT_TRUE(removed) << removed.error().message;
  EXPECT_EQ(*removed, json({{"t", "removed"}}));
  EXPECT_FALSE(second.receive());
  EXPECT_TRUE(second.wait_ended());
}

TEST_F(BoundSession, AReplyThatCannotBeQueuedEndsTheSession) {
  bind();
  link->drop_outgoing();
  link->send(phone.command({{"t", "ping"}}));
  EXPECT_TRUE(link->wait_ended());
  EXPECT_FALSE(harness.state->status().devices[0].connected);
}

}  // namespace
}  // namespace tavrinel::test
