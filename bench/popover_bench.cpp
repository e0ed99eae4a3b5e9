// The popover's work per snapshot (once a second and after every action): decoding the text,
// applying it to the model, and the QR picture made when the pairing link changes.

#include "popover/events.h"
#include "popover/model.h"
#include "popover/qr_image.h"
#include "popover/snapshot.h"

#include <benchmark/benchmark.h>

#include <string>

namespace {

using namespace tavrinel::popover;

const std::string kLink =
    "https://tavrinel.example/tavrinel/p#"
    "eyJjIjoiN0hRMlpQIiwiaCI6IjEwLjAuMC43IiwibiI6IkLDvHJvXFxNYWMiLCJwIjo0NzgyMSwidiI6Mn0";

std::string snapshot_text(int phones) {
  std::string devices;
  for (int i = 0; i < phones; ++i) {
    devices += (i ? "," : "");
    devices += R"({"connected":false,"id":"0123456789abcd)" + std::to_string(10 + i) +
               R"(","last_seen":1765900000,"name":"Phone )" + std::to_string(i) +
               R"(","via":null})";
  }
  return R"({"apps_enabled":true,"autostart":false,"ble_enabled":true,"ble_status":"on",)"
         R"("code":"7HQ2ZP","code_ttl":300,"devices":[)" +
         devices +
         R"(],"enabled":true,"firewall_ok":true,"input_allowed":true,"ip":"10.0.0.7",)"
         R"("name":"Studio","net_status":"on","os":"macos","pair_link":")" +
         kLink +
         R"(","pending":[],"port":47821,"secs_left":287,"update":null,"update_check":"idle",)"
         R"("version":"1.9.3","wifi_enabled":true})";
}

void BM_DecodeSnapshot(benchmark::State& state) {
  std::string text = snapshot_text(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    benchmark::DoNotOptimize(decode_snapshot(text));
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_DecodeSnapshot)->Arg(3)->Arg(50);

// The steady state: the same link every second, so no QR picture is made.
void BM_DecodeAndApplySameLink(benchmark::State& state) {
  std::string text = snapshot_text(3);
  Model model;
  model.apply(*decode_snapshot(text));
  for (auto _ : state) {
    model.apply(*decode_snapshot(text));
  }
}
BENCHMARK(BM_DecodeAndApplySameLink);

void BM_MakeQrImage(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(make_qr_image(kLink));
  }
}
BENCHMARK(BM_MakeQrImage);

void BM_AnswerEventText(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(answer_event_text("a1b2c3d4e5f6", true));
  }
}
BENCHMARK(BM_AnswerEventText);

}  // namespace

BENCHMARK_MAIN();
