// Racing waits with `||` must lose nothing: whatever a losing wait would have taken stays for the
// next wait. Values arrive from other threads while the race is being decided, and short sleeps
// win often, so losers are cancelled at every possible moment.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <numeric>
#include <ostream>
#include <random>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "src/runtime/channel.h"
#include "src/runtime/oneshot.h"
#include "src/runtime/sleep.h"
#include "src/runtime/wake_up.h"
#include "src/runtime/watch.h"
#include "tests/runtime/test_support.h"

namespace tavrinel::rt {
namespace {

using namespace test_support;

constexpr int kRounds = 600;

enum class Kind { Message, NowPlaying, Removal, Nudge, Tick, Closed };

// What a session and the now-playing poller wait for, all at once.
struct Waits {
  Receiver<int> incoming;
  WatchReceiver<int> now_playing;
  ChangeReceiver removal;
  std::shared_ptr<WakeUp> nudge;
};

std::chrono::milliseconds tick(std::mt19937& random) {
  return std::chrono::milliseconds(random() % 4 == 0 ? 1 : 0);
}

// The channel first, the sleep last.
Task<std::pair<Kind, int>> race_flat(Waits& w, std::chrono::milliseconds limit) {
  auto r = co_await (w.incoming.receive() || w.now_playing.changed() || w.removal.changed() ||
                     w.nudge->wait() || sleep_for(limit));
  switch (r.index()) {
    case 0: {
      auto value = std::get<0>(r);
      co_return value ? std::pair{Kind::Message, *value} : std::pair{Kind::Closed, 0};
    }
    case 1:
      co_return std::pair{std::get<1>(r) ? Kind::NowPlaying : Kind::Closed, 0};
    case 2:
      co_return std::pair{std::get<2>(r) ? Kind::Removal : Kind::Closed, 0};
    case 3:
      co_return std::pair{Kind::Nudge, 0};
    default:
      co_return std::pair{Kind::Tick, 0};
  }
}

// The sleep first and the channel nested deepest.
Task<std::pair<Kind, int>> race_reversed(Waits& w, std::chrono::milliseconds limit) {
  auto r = co_await (sleep_for(limit) || w.nudge->wait() || w.removal.changed() ||
                     w.now_playing.changed() || w.incoming.receive());
  switch (r.index()) {
    case 0:
    case 1:
      co_return std::pair{r.index() == 0 ? Kind::Tick : Kind::Nudge, 0};
    case 2:
      co_return std::pair{std::get<2>(r) ? Kind::Removal : Kind::Closed, 0};
    case 3:
      co_return std::pair{std::get<3>(r) ? Kind::NowPlaying : Kind::Closed, 0};
    default: {
      auto value = std::get<4>(r);
      co_return value ? std::pair{Kind::Message, *value} : std::pair{Kind::Closed, 0};
    }
  }
}

using Race = Task<std::pair<Kind, int>> (*)(Waits&, std::chrono::milliseconds);

// Runs the rounds; returns the first thing that went wrong, or an empty text.
Task<std::string> consume(Waits& w, Sender<int>& round_started, Race race) {
  std::mt19937 random(7);
  for (int round = 1; round <= kRounds; ++round) {
    co_await round_started.send(round);
    bool message = false, now_playing = false, removal = false, nudge = false;
    const auto give_up = std::chrono::steady_clock::now() + 60s;
    while (!(message && now_playing && removal && nudge)) {
      if (std::chrono::steady_clock::now() > give_up) {
        co_return "round " + std::to_string(round) + " never saw all of its events";
      }
      auto [kind, value] = co_await race(w, tick(random));
      switch (kind) {
        case Kind::Message:
          if (message || value != round) {
            co_return "message " + std::to_string(value) + " in round " + std::to_string(round);
          }
          message = true;
          break;
        case Kind::NowPlaying:
          if (w.now_playing.borrow_and_update() != round || now_playing) {
            co_return "now-playing change reported twice or stale in round " +
                std::to_string(round);
          }
          now_playing = true;
          break;
        case Kind::Removal:
          if (removal) {
            co_return "removal reported twice in round " + std::to_string(round);
          }
          removal = true;
          break;
        case Kind::Nudge:
          if (nudge) {
            co_return "nudge taken twice in round " + std::to_string(round);
          }
          nudge = true;
          break;
        case Kind::Closed:
          co_return "a wait reported its source closed";
        case Kind::Tick:
          break;
      }
    }
  }
  co_return "";
}

class RaceTest : public RuntimeTest, public ::testing::WithParamInterface<Race> {};

TEST_P(RaceTest, LosingWaitsLeaveMessagesVersionsAndSignalsForTheNextWait) {
  auto [incoming_tx, incoming_rx] = channel<int>(64);
  auto [now_playing_tx, now_playing_rx] = watch<int>(0);
  auto [removal_tx, removal_rx] = change_watch();
  auto nudge = std::make_shared<WakeUp>();
  auto [round_tx, round_rx] = channel<int>(1);

  // The events of each round come from two threads, in an order that changes every round.
  std::thread producer([&, incoming = std::move(incoming_tx), rounds = std::move(round_rx),
                        now_playing = std::move(now_playing_tx),
                        removal = std::move(removal_tx)]() mutable {
    std::mt19937 random(11);
    while (auto round = rounds.receive_blocking()) {
      std::vector<std::function<void()>> events = {
          [&, r = *round] { incoming.send_blocking(r); },
          [&, r = *round] { now_playing.send(r); },
          [&] { removal.send({}); },
          [&] { nudge->notify(); },
      };
      std::shuffle(events.begin(), events.end(), random);
      std::thread helper([&] {
        events[0]();
        events[1]();
      });
      if (random() % 2 == 0) {
        std::this_thread::yield();
      }
      events[2]();
      events[3]();
      helper.join();
    }
  });

  Waits waits{std::move(incoming_rx), std::move(now_playing_rx), std::move(removal_rx), nudge};
  const auto failure = run(consume(waits, round_tx, GetParam()));
  { auto done = std::move(round_tx); }
  producer.join();

  EXPECT_EQ(failure, "");
  EXPECT_EQ(waits.incoming.try_receive(), std::nullopt);
  EXPECT_FALSE(waits.now_playing.has_changed());
  EXPECT_FALSE(waits.removal.has_changed());
  EXPECT_FALSE(nudge->try_take());
}

std::string race_name(Race race) {
  return race == &race_flat ? "ChannelFirst" : "SleepFirst";
}

// Test names and labels show the order of the waits, not a function's address.
void PrintTo(Race race, std::ostream* out) {
  *out << race_name(race);
}

INSTANTIATE_TEST_SUITE_P(Orders, RaceTest, ::testing::Values(&race_flat, &race_reversed),
                         [](const ::testing::TestParamInfo<Race>& info) {
                           return race_name(info.param);
                         });

class SendRaceTest : public RuntimeTest {};

// A send that loses its race against a sleep must not have queued its value; one that wins must
// have. The sender retries each value until a send wins, so the receiver sees every value once.
TEST_F(SendRaceTest, LosingSendsQueueNothingAndWinningSendsQueueOnce) {
  auto [tx, rx] = channel<int>(2);
  constexpr int kValues = 3000;
  runtime_.spawn([](Sender<int> tx) -> Task<void> {
    std::mt19937 random(3);
    for (int i = 0; i < kValues; ++i) {
      for (;;) {
        auto r = co_await (tx.send(i) || sleep_for(tick(random)));
        if (r.index() == 0) {
          break;
        }
      }
    }
  }(std::move(tx)));
  std::vector<int> seen;
  while (auto value = rx.receive_blocking()) {
    seen.push_back(*value);
  }
  std::vector<int> expected(kValues);
  std::iota(expected.begin(), expected.end(), 0);
  EXPECT_EQ(seen, expected);
}

class OneshotRaceTest : public RuntimeTest {};

TEST_F(OneshotRaceTest, AValueThatArrivesWhileTheWaitLosesIsReceivedByTheNextWait) {
  std::mt19937 random(5);
  for (int i = 0; i < 300; ++i) {
    auto [tx, rx] = oneshot<int>();
    std::thread answer([tx = std::move(tx), i]() mutable { tx.send(i); });
    auto received = run([](OneshotReceiver<int>& rx, std::mt19937& random) -> Task<int> {
      for (;;) {
        auto r = co_await (rx.receive(1h) || sleep_for(tick(random)));
        if (r.index() == 0) {
          auto [status, value] = std::get<0>(r);
          co_return status == OneshotStatus::Value ? *value : -1;
        }
      }
    }(rx, random));
    answer.join();
    ASSERT_EQ(received, i);
  }
}

}  // namespace
}  // namespace tavrinel::rt
