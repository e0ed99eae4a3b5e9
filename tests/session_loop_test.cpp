// The session loop: the switch checks before every message, the inactivity limit and what
// restarts it, now-playing pushes, removal notices, back-pressure, and every way a session ends.

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "src/runtime/hand_over.h"
#include "src/runtime/runtime.h"
#include "src/runtime/sleep.h"
#include "testing/bound_session.h"

namespace tavrinel::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

NowPlaying titled(std::string title) {
  NowPlaying value;
  value.title = std::move(title);
  return value;
}

using SessionLoop = BoundSession;

// One way a bound session ends: what happens, and the error the phone gets last (none: the
// link just ends).
struct EndCase {
  const char* name;
  std::function<void(SessionLoop&)> act;
  std::optional<PhoneError> error;
};

// Test names show the case's name, not its bytes.
void PrintTo(const EndCase& row, std::ostream* out) {
  *out << row.name;
}

class SessionEnds : public SessionLoop, public testing::WithParamInterface<EndCase> {};

TEST_P(SessionEnds, AsTheLoopSaysAndDropsTheConnectionRecord) {
  bind();
  GetParam().act(*this);
  if (GetParam().error) {
    auto error = harness.read_next(*link, "error");
    ASSERT_TRUE(error) << error.error().message;
    EXPECT_EQ((*error)["code"], phone_error_text(*GetParam().error).code);
    EXPECT_EQ((*error)["msg"], phone_error_text(*GetParam().error).msg);
  }
  EXPECT_FALSE(link->receive()) << "a message after the end";
  EXPECT_TRUE(link->wait_ended());
  EXPECT_FALSE(harness.state->status().devices.at(0).connected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, SessionEnds,
    testing::Values(EndCase{"RemoteControlOff",
                            [](SessionLoop& t) {
                              t.harness.state->set_enabled(false);
                              t.link->send(t.phone.command({{"t", "ping"}}));
                            },
                            PhoneError::Disabled},
                    EndCase{"WifiOff",
                            [](SessionLoop& t) {
                              t.harness.state->set_wifi_enabled(false);
                              t.link->send(t.phone.command({{"t", "ping"}}));
                            },
                            std::nullopt},
                    EndCase{"TrailingCharacters",
                            [](SessionLoop& t) {
                              t.link->send(t.phone.command({{"t", "ping"}}) + " x");
                            },
                            std::nullopt},
                    EndCase{"UnknownTag", [](SessionLoop& t) { t.link->send(R"({"t":"pake2"})"); },
                            std::nullopt},
                    EndCase{"NotJson", [](SessionLoop& t) { t.link->send("ping"); }, std::nullopt},
                    EndCase{"Silence",
                            [](SessionLoop& t) {
                              t.harness.clock->wait_for_sleepers(30s);
                              t.harness.clock->advance(30s);
                            },
                            std::nullopt},
                    EndCase{"LinkClosed", [](SessionLoop& t) { t.link->close(); }, std::nullopt},
                    EndCase{"PushCannotBeQueued",
                            [](SessionLoop& t) {
                              t.link->drop_outgoing();
                              t.harness.now_playing.send(titled("Song"));
                            },
                            std::nullopt}),
    [](const testing::TestParamInfo<EndCase>& info) { return info.param.name; });

TEST_F(SessionLoop, RemovingItsPhoneSendsRemovedLast) {
  bind();
  harness.state->remove_device(device_id);
  auto removed = harness.open_next(phone, *link);
  ASSERT_TRUE(removed) << removed.error().message;
  EXPECT_EQ(*removed, json({{"t", "removed"}}));
  EXPECT_FALSE(link->receive());
  EXPECT_TRUE(link->wait_ended());
  EXPECT_TRUE(harness.state->status().devices.empty());
}

TEST_F(SessionLoop, RemoteControlOffStillPushesUntilTheNextText) {
  bind();
  harness.state->set_enabled(false);
  harness.now_playing.send(titled("Song"));
  EXPECT_EQ(ask({{"t", "ping"}}).value("title", ""), "Song");
  auto error = harness.read_next(*link, "error");
  ASSERT_TRUE(error) << error.error().message;
  EXPECT_EQ((*error)["code"], "disabled");
}

TEST(SessionSwitches, WifiOffEndsOnlyWifiSessionsAndOnlyAtTheirNextText) {
  SessionHarness harness;
  TestPhone wifi_phone("Wi-Fi phone");
  TestPhone ble_phone("Bluetooth phone");
  auto wifi = harness.open_link(Transport::Wifi);
  auto ble = harness.open_link(Transport::Bluetooth);
  ASSERT_TRUE(harness.pair_and_connect(wifi_phone, wifi));
  ASSERT_TRUE(harness.pair_and_connect(ble_phone, ble));

  harness.state->set_wifi_enabled(false);
  harness.now_playing.send(titled("Song"));
  for (auto [phone, link] : {std::pair{&wifi_phone, &wifi}, std::pair{&ble_phone, &ble}}) {
    auto now = harness.open_next(*phone, *link);
    ASSERT_TRUE(now) << now.error().message;
    EXPECT_EQ((*now)["title"], "Song");
  }

  wifi.send(wifi_phone.command({{"t", "ping"}}));
  EXPECT_FALSE(wifi.receive());
  EXPECT_TRUE(wifi.wait_ended());
  ble.send(ble_phone.command({{"t", "ping"}}));
  auto pong = harness.open_next(ble_phone, ble);
  ASSERT_TRUE(pong) << pong.error().message;
  EXPECT_EQ(*pong, json({{"t", "pong"}}));
}

TEST(SessionSwitches, NoPhoneSaysAnythingBeforeTheSwitchesAreChecked) {
  SessionHarness harness;
  const std::string code = harness.state->current_code();
  TestPhone phone;
  harness.state->set_wifi_enabled(false);
  auto wifi = harness.open_link(Transport::Wifi);
  wifi.send(phone.pake1(code));
  EXPECT_FALSE(wifi.receive());
  EXPECT_TRUE(wifi.wait_ended());
  // Over Bluetooth LE the same phone still pairs.
  auto ble = harness.open_link(Transport::Bluetooth);
  EXPECT_TRUE(harness.pair(phone, ble));
}

TEST_F(SessionLoop, PushesAndRemovalNoticesRestartTheInactivityLimit) {
  TestPhone other("Other phone");
  auto other_link = harness.open_link(Transport::Wifi);
  ASSERT_TRUE(harness.pair(other, other_link));
  bind();
  auto unbound = harness.open_link(Transport::Bluetooth);
  ASSERT_TRUE(harness.clock->wait_for_sleepers(30s, 3));

  // A removal anywhere restarts the limit of every waiting session, bound or not.
  harness.clock->advance(20s);
  harness.state->remove_device(*other.device_id());
  ASSERT_TRUE(harness.clock->wait_for_sleepers(30s, 3));
  harness.clock->advance(20s);
  unbound.send(other.pake1(harness.state->current_code()));
  EXPECT_TRUE(harness.read_next(unbound, "pake2")) << "the unbound session ended at 30 s";

  // A push restarts the limit of its session.
  harness.now_playing.send(titled("One"));
  EXPECT_EQ(harness.open_next(phone, *link)->value("title", ""), "One");
  ASSERT_TRUE(harness.clock->wait_for_sleepers(30s));
  harness.clock->advance(29s);
  harness.now_playing.send(titled("Two"));
  EXPECT_EQ(harness.open_next(phone, *link)->value("title", ""), "Two")
      << "the bound session ended 30 s after the removal notice";

  // Nothing after the last push: the session ends 30 s after it, without a message.
  ASSERT_TRUE(harness.clock->wait_for_sleepers(30s));
  harness.clock->advance(30s);
  EXPECT_FALSE(link->receive());
  EXPECT_TRUE(link->wait_ended());
}

TEST_F(SessionLoop, ValuesThatCameWhileBusyArePushedOnceAsTheLatest) {
  harness.catalogue->set_entries({{"AAAAAAAAAAAA", "Notes", "/Applications/Notes.app"}});
  bind();
  harness.catalogue->stall();
  link->send(phone.command({{"t", "open"}, {"id", "AAAAAAAAAAAA"}}));
  ASSERT_TRUE(harness.catalogue->wait_for_jobs(1));
  harness.now_playing.send(titled("First"));
  harness.now_playing.send(titled("Second"));
  harness.catalogue->release();

  EXPECT_EQ(harness.open_next(phone, *link)->value("t", ""), "opened");
  EXPECT_EQ(harness.open_next(phone, *link)->value("title", ""), "Second");
  expect_pong();
}

// When the now-playing poller goes, its watch closes: the session stops pushing and goes on
// answering its phone.
TEST_F(SessionLoop, AClosedNowPlayingWatchStopsPushesWhileTheSessionGoesOn) {
  bind();
  {
    NowPlayingSender poller = std::move(harness.now_playing);
    poller.send(titled("Last song"));
    EXPECT_EQ(harness.open_next(phone, *link)->value("title", ""), "Last song");
  }
  expect_pong();
  link->send(phone.command({{"t", "volume"}, {"v", 5}}));
  expect_pong();
  EXPECT_FALSE(link->try_receive()) << "a push after the watch closed";
}

TEST_F(SessionLoop, AFullOutgoingQueueMakesTheSessionWaitWithoutLosingOrder) {
  bind();
  // The session can take 65 texts before its 64 replies fill the outgoing queue, and the incoming
  // queue holds 64 more: once all of them are sent, the session waits for room.
  constexpr int kPings = 65 + 64;
  for (int i = 0; i < kPings; ++i) {
    link->send(phone.command({{"t", "ping"}, {"n", i}}));
  }
  for (int i = 0; i < kPings; ++i) {
    auto pong = harness.open_next(phone, *link);
    ASSERT_TRUE(pong) << "reply " << i << ": " << pong.error().message;
    EXPECT_EQ(*pong, json({{"t", "pong"}}));
  }
  expect_pong();
}

// The moves on the input queue as (dx, dy); anything else shows as "other".
std::vector<std::string> drain_moves(SessionHarness& harness) {
  std::vector<std::string> seen;
  while (auto event = harness.input.try_receive()) {
    const auto* move = std::get_if<InputEvent::Move>(&event->value);
    seen.push_back(move ? std::to_string(move->dx) + "," + std::to_string(move->dy) : "other");
  }
  return seen;
}

std::vector<std::string> moves(int count) {
  std::vector<std::string> expected;
  for (int i = 1; i <= count; ++i) {
    expected.push_back(std::to_string(i) + "," + std::to_string(-i));
  }
  return expected;
}

// Input of texts taken back to back is handed over in batches: whole, in order, and before
// whatever the session does next (here the ping's answer), however many texts came at once.
TEST_F(SessionLoop, InputOfABurstArrivesWholeInOrderAndBeforeTheNextReply) {
  bind();
  const int count = static_cast<int>(2 * kInputBatch + 5);
  for (int i = 1; i <= count; ++i) {
    link->send(phone.command({{"t", "move"}, {"dx", i}, {"dy", -i}}));
  }
  expect_pong();
  EXPECT_EQ(drain_moves(harness), moves(count));
}

// The session alone on one worker with whatever sends to it, as a connection's reader is.
class OneWorkerSession : public BoundSession {
 public:
  OneWorkerSession() : BoundSession({}, 1) {}
};

// How many input events have reached the input queue so far, taken off it.
std::size_t take_input(SessionHarness& harness) {
  std::size_t count = 0;
  while (harness.input.try_receive()) {
    ++count;
  }
  return count;
}

// A reader in a run of buffered frames queues one text per turn of the worker: the input of the
// whole run goes to the input thread together once the run ends, not one wake-up of that thread
// per text. A lone text handed over by the reader has its input there before the hand-over ends.
TEST_F(OneWorkerSession, TheInputOfARunGoesTogetherAndALoneTextsAtOnce) {
  bind();
  std::vector<std::string> run;
  for (int i = 1; i <= 10; ++i) {
    run.push_back(phone.command({{"t", "move"}, {"dx", i}, {"dy", -i}}));
  }
  const std::string lone = phone.command({{"t", "move"}, {"dx", 1}, {"dy", 1}});
  struct Seen {
    std::size_t during_run = 0;
    std::size_t after_run = 0;
    std::size_t after_lone = 0;
  };
  const Seen seen =
      harness.runtime.block_on([](rt::Sender<std::string> to_session, std::vector<std::string> run,
                                  std::string lone, SessionHarness& harness) -> rt::Task<Seen> {
        const auto here = co_await boost::asio::this_coro::executor;
        const auto turn = [&] { return boost::asio::post(here, boost::asio::use_awaitable); };
        Seen seen;
        for (std::string& text : run) {
          if (!to_session.try_push(text)) {
            co_return seen;
          }
          co_await turn();
          seen.during_run += take_input(harness);
        }
        for (int i = 0; i < 3; ++i) {
          co_await turn();
        }
        seen.after_run = take_input(harness);
        rt::hand_over([&] { return to_session.try_push(lone); });
        seen.after_lone = take_input(harness);
        co_return seen;
      }(link->sender(), std::move(run), lone, harness));
  EXPECT_EQ(seen.during_run, 0u) << "input went to the input thread in the middle of the run";
  EXPECT_EQ(seen.after_run, 10u);
  EXPECT_EQ(seen.after_lone, 1u);
  expect_pong();
}

// However the session ends, the input of the texts it took before is handed over.
class InputBeforeTheEnd : public SessionLoop,
                          public testing::WithParamInterface<std::pair<const char*, bool>> {};

TEST_P(InputBeforeTheEnd, IsNotLost) {
  harness.catalogue->set_entries({{"AAAAAAAAAAAA", "Notes", "/Applications/Notes.app"}});
  bind();
  // While the session waits for an open job, the moves and the end queue up behind it, so that
  // the session then takes them back to back.
  harness.catalogue->stall();
  link->send(phone.command({{"t", "open"}, {"id", "AAAAAAAAAAAA"}}));
  ASSERT_TRUE(harness.catalogue->wait_for_jobs(1));
  for (int i = 1; i <= 3; ++i) {
    link->send(phone.command({{"t", "move"}, {"dx", i}, {"dy", -i}}));
  }
  if (GetParam().second) {
    link->close();
  } else {
    link->send("not JSON");
  }
  harness.catalogue->release();
  EXPECT_TRUE(link->wait_ended());
  EXPECT_EQ(drain_moves(harness), moves(3));
}

INSTANTIATE_TEST_SUITE_P(Endings, InputBeforeTheEnd,
                         testing::Values(std::pair{"LinkClosed", true},
                                         std::pair{"TextEndsTheSession", false}),
                         [](const auto& info) { return std::string(info.param.first); });

// The helper's own alarm, on the steady clock: it never rings before the latest deadline it was
// given, a deadline moved earlier or already passed rings without waiting for an older one, and
// an alarm that is gone never rings.
TEST(SystemSessionAlarm, RingsOnlyOnceTheClockReachesItsLatestDeadline) {
  using boost::asio::experimental::awaitable_operators::operator||;
  rt::Runtime runtime;
  runtime.block_on([]() -> rt::Task<void> {
    const auto clock = system_session_clock();
    const auto wake = std::make_shared<rt::WakeUp>();
    const boost::asio::any_io_executor executor = co_await boost::asio::this_coro::executor;
    auto alarm = clock->alarm(executor, wake);
    // Every wait below ends by the alarm long before this guard, unless the alarm is broken.
    const auto rang = [&]() -> rt::Task<bool> {
      auto outcome = co_await (wake->wait() || rt::sleep_for(20s));
      co_return outcome.index() == 0;
    };

    const auto first = clock->now() + 20ms;
    alarm->set(first);
    const auto later = first + 30ms;
    alarm->set(later);
    EXPECT_TRUE(co_await rang());
    EXPECT_GE(clock->now(), later);

    alarm->set(clock->now() + 1h);
    const auto earlier = clock->now() + 10ms;
    alarm->set(earlier);
    EXPECT_TRUE(co_await rang());
    EXPECT_GE(clock->now(), earlier);

    alarm->set(clock->now() - 1s);
    EXPECT_TRUE(co_await rang());

    alarm->set(clock->now() + 10ms);
    alarm.reset();
    co_await rt::sleep_for(50ms);
    EXPECT_FALSE(wake->try_take()) << "an alarm that is gone rang";
  }());
}

TEST(SessionSending, ABoxedSendNeedsKeysAndAlwaysUsesUpItsCounter) {
  SessionHarness harness;
  auto [to_session, incoming] = rt::channel<std::string>(kLinkQueueCapacity);
  auto [outgoing, transport_end] = rt::channel<std::string>(kLinkQueueCapacity);
  Session session(
      SessionLink{harness.ctx, Transport::Wifi, std::move(incoming), std::move(outgoing)});

  EXPECT_FALSE(harness.runtime.block_on(send_boxed_text(session, outgoing::pong())));
  EXPECT_FALSE(harness.runtime.block_on(send_boxed(session, outgoing::removed())));
  EXPECT_FALSE(transport_end.try_receive());

  session.keys = SessionKeys{};
  EXPECT_TRUE(harness.runtime.block_on(send_boxed_text(session, outgoing::pong())));
  EXPECT_TRUE(harness.runtime.block_on(push_now_playing(session)));
  transport_end.close();
  EXPECT_FALSE(harness.runtime.block_on(send_boxed(session, outgoing::removed())));
  EXPECT_EQ(session.keys->send_counter, 3u);

  // What was queued opens with the counters 0 and 1, in the order sent.
  SessionKeys phone_keys;
  phone_keys.receive_key = session.keys->send_key.clone();
  for (const char* tag : {"pong", "now"}) {
    const auto text = transport_end.try_receive();
    ASSERT_TRUE(text);
    const auto envelope = json::parse(*text);
    const auto opened = open_box_next(base64_decode(envelope["c"].get<std::string>()), phone_keys);
    ASSERT_TRUE(opened);
    EXPECT_EQ(json::parse(*opened)["t"], tag);
  }
}

}  // namespace
}  // namespace tavrinel::test
