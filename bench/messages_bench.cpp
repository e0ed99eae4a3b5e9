#include <benchmark/benchmark.h>

#include <string>
#include <string_view>

#include "src/messages.h"

namespace tavrinel {
namespace {

Bytes bytes_of(std::string_view text) {
  return Bytes(text.begin(), text.end());
}

void BM_ParseCommandMove(benchmark::State& state) {
  const Bytes plaintext = bytes_of(R"({"t":"move","dx":12.5,"dy":-3})");
  for (auto _ : state) {
    benchmark::DoNotOptimize(parse_command(plaintext));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * plaintext.size()));
}
BENCHMARK(BM_ParseCommandMove);

void BM_ParseCommandText(benchmark::State& state) {
  const Bytes plaintext =
      bytes_of(R"({"t":"text","s":"Meeting moved to 3pm, see you in room B \u00e9\u00e8"})");
  for (auto _ : state) {
    benchmark::DoNotOptimize(parse_command(plaintext));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * plaintext.size()));
}
BENCHMARK(BM_ParseCommandText);

void BM_ParsePlainEnvelope(benchmark::State& state) {
  // A boxed "move" of about 35 bytes plus its 16-byte tag.
  const std::string text = outgoing::envelope_x(Bytes(51, 0xA5));
  for (auto _ : state) {
    benchmark::DoNotOptimize(parse_plain(text));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParsePlainEnvelope);

void BM_WriteNow(benchmark::State& state) {
  const std::optional<std::string> title = "Some Song Title (Live)";
  const std::optional<std::string> artist = "The Band";
  const std::optional<std::string> app = "Music";
  for (auto _ : state) {
    benchmark::DoNotOptimize(write_message(outgoing::now(title, artist, app, true, 42, false)));
  }
}
BENCHMARK(BM_WriteNow);

}  // namespace
}  // namespace tavrinel

BENCHMARK_MAIN();
