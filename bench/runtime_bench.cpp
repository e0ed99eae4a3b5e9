// Figures for the run time's queues and waits: a task-to-task round trip through two bounded
// channels, a thread-to-task round trip (the blocking ends), and the session's four-way race.

#include <benchmark/benchmark.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "src/runtime/channel.h"
#include "src/runtime/runtime.h"
#include "src/runtime/sleep.h"
#include "src/runtime/wake_up.h"
#include "src/runtime/watch.h"

namespace tavrinel::rt {
namespace {

using namespace boost::asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

constexpr int kBatch = 1000;

Task<void> echo(Receiver<int> requests, Sender<int> replies) {
  while (auto value = co_await requests.receive()) {
    if (!co_await replies.send(*value)) {
      co_return;
    }
  }
}

Task<void> ping(Sender<int>& requests, Receiver<int>& replies) {
  for (int i = 0; i < kBatch; ++i) {
    co_await requests.send(i);
    benchmark::DoNotOptimize(co_await replies.receive());
  }
}

void BM_TaskToTaskRoundTrip(benchmark::State& state) {
  Runtime runtime(static_cast<unsigned>(state.range(0)), 1);
  auto [request_tx, request_rx] = channel<int>(64);
  auto [reply_tx, reply_rx] = channel<int>(64);
  runtime.spawn(echo(std::move(request_rx), std::move(reply_tx)));
  for (auto _ : state) {
    runtime.block_on(ping(request_tx, reply_rx));
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_TaskToTaskRoundTrip)->Arg(1)->Arg(2)->Arg(4)->UseRealTime();

void BM_ThreadToTaskRoundTrip(benchmark::State& state) {
  Runtime runtime(2, 1);
  auto [request_tx, request_rx] = channel<int>(64);
  auto [reply_tx, reply_rx] = channel<int>(64);
  runtime.spawn(echo(std::move(request_rx), std::move(reply_tx)));
  int i = 0;
  for (auto _ : state) {
    request_tx.send_blocking(i++);
    benchmark::DoNotOptimize(reply_rx.receive_blocking());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ThreadToTaskRoundTrip)->UseRealTime();

struct SessionWaits {
  Receiver<int> incoming;
  WatchReceiver<int> now_playing;
  ChangeReceiver removal;
};

// A message is always waiting: the race is decided by the incoming text and the other three
// waits are cancelled, as in a busy session.
Task<void> races(Sender<int>& tx, SessionWaits& waits) {
  for (int i = 0; i < kBatch; ++i) {
    tx.try_send(i);
    auto outcome = co_await (waits.incoming.receive() || waits.now_playing.changed() ||
                             waits.removal.changed() || sleep_for(30s));
    benchmark::DoNotOptimize(outcome);
  }
}

void BM_SessionRace(benchmark::State& state) {
  Runtime runtime(static_cast<unsigned>(state.range(0)), 1);
  auto [tx, rx] = channel<int>(64);
  auto [now_playing_tx, now_playing_rx] = watch<int>(0);
  auto [removal_tx, removal_rx] = change_watch();
  SessionWaits waits{std::move(rx), std::move(now_playing_rx), std::move(removal_rx)};
  for (auto _ : state) {
    runtime.block_on(races(tx, waits));
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_SessionRace)->Arg(1)->Arg(2)->UseRealTime();

}  // namespace
}  // namespace tavrinel::rt

BENCHMARK_MAIN();
