// Figures for one session without a transport: pointer moves from the incoming queue to the
// input queue (one box opening, one paired-phone lookup and one queue send each), and the
// round trip of a ping from the phone's sealing to the phone's opening of the pong.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "testing/session_harness.h"

namespace tavrinel::test {
namespace {

constexpr int kBatch = 64;

struct Bound {
  SessionHarness harness;
  TestPhone phone{"Bench phone"};
  PhoneLink link = harness.open_link(Transport::Wifi);
  bool ready = harness.pair_and_connect(phone, link).ok();
};

void BM_MovesToTheInputQueue(benchmark::State& state) {
  Bound bound;
  if (!bound.ready) {
    state.SkipWithError("the phone could not connect");
    return;
  }
  std::vector<std::string> texts;
  for (auto _ : state) {
    state.PauseTiming();
    texts.clear();
    for (int i = 0; i < kBatch; ++i) {
      texts.push_back(bound.phone.command({{"t", "move"}, {"dx", 3.5}, {"dy", -2}}));
    }
    state.ResumeTiming();
    for (auto& text : texts) {
      bound.link.send(std::move(text));
    }
    for (int i = 0; i < kBatch; ++i) {
      benchmark::DoNotOptimize(bound.harness.input.receive_blocking());
    }
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_MovesToTheInputQueue)->UseRealTime();

void BM_PingRoundTrip(benchmark::State& state) {
  Bound bound;
  if (!bound.ready) {
    state.SkipWithError("the phone could not connect");
    return;
  }
  for (auto _ : state) {
    bound.link.send(bound.phone.command({{"t", "ping"}}));
    auto pong = bound.harness.open_next(bound.phone, bound.link);
    if (!pong) {
      state.SkipWithError(pong.error().message.c_str());
      return;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PingRoundTrip)->UseRealTime();

}  // namespace
}  // namespace tavrinel::test

BENCHMARK_MAIN();
