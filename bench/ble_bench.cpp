// Figures for the Bluetooth LE framing: cutting the largest message (65,536 bytes) into its 423
// notifications, and reading the header of one fragment.

#include <benchmark/benchmark.h>

#include <string>

#include "src/ble_link.h"

namespace tavrinel {
namespace {

void BM_NotificationChunksOfTheLargestMessage(benchmark::State& state) {
  const std::string text(kBleMessageLimit, 'x');
  for (auto _ : state) {
    auto chunks = notification_chunks(0x01020304, text);
    benchmark::DoNotOptimize(chunks.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_NotificationChunksOfTheLargestMessage);

void BM_ParseFragment(benchmark::State& state) {
  const BleBytes value(185, 0x41);
  for (auto _ : state) {
    auto fragment = parse_fragment(value);
    benchmark::DoNotOptimize(fragment);
  }
}
BENCHMARK(BM_ParseFragment);

}  // namespace
}  // namespace tavrinel

BENCHMARK_MAIN();
