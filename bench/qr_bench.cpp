// What the QR picture of a pairing link costs, at a typical link length and at the largest
// symbol.

#include <benchmark/benchmark.h>

#include <string>

#include "src/qr.h"

namespace tavrinel {
namespace {

void BM_QrSvgPairLink(benchmark::State& state) {
  const std::string link =
      "https://wobrane.com/tavrinel/p#" +
      pair_link_payload("7K3QXM", "192.168.1.20", {"Ana's MacBook Pro", 47821});
  for (auto _ : state) {
    benchmark::DoNotOptimize(qr_svg_of(link));
  }
}
BENCHMARK(BM_QrSvgPairLink);

void BM_QrSvgVersion40(benchmark::State& state) {
  const std::string text(2300, 'x');
  for (auto _ : state) {
    benchmark::DoNotOptimize(qr_svg_of(text));
  }
}
BENCHMARK(BM_QrSvgVersion40);

}  // namespace
}  // namespace tavrinel

BENCHMARK_MAIN();
