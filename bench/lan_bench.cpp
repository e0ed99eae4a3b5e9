// What one computation of the local address costs (socket + interface walk), and a cached call.

#include <benchmark/benchmark.h>

#include <chrono>

#include "src/lan.h"

namespace tavrinel {
namespace {

void BM_LanIpv4Uncached(benchmark::State& state) {
  rt::ManualClock clock;
  LanAddressCache cache(platform::system_network_probe(), clock);
  for (auto _ : state) {
    benchmark::DoNotOptimize(cache.lan_ipv4());
    clock.advance(std::chrono::seconds(10));
  }
}
BENCHMARK(BM_LanIpv4Uncached);

void BM_LanIpv4Cached(benchmark::State& state) {
  rt::ManualClock clock;
  LanAddressCache cache(platform::system_network_probe(), clock);
  (void)cache.lan_ipv4();
  for (auto _ : state) {
    benchmark::DoNotOptimize(cache.lan_ipv4());
  }
}
BENCHMARK(BM_LanIpv4Cached);

}  // namespace
}  // namespace tavrinel

BENCHMARK_MAIN();
