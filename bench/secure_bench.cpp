/*
 * Times this side's work for the encrypted link with a phone: sealing and opening a command-sized
 * box, answering the first pairing message, and deriving session keys. The phone's part comes from
 * the phone_side helpers, and that setup runs before each timed loop, so its cost stays out of the
 * figures. The two box benchmarks take their keys from agreed_keys and report throughput in
 * plaintext bytes.
 */
#include "src/secure.h"
#include "testing/phone_side.h"

#include <benchmark/benchmark.h>

#include <string_view>

namespace tavrinel {
namespace {

// A typical command of about 60 bytes.
constexpr std::string_view kCommand =
    "{\"t\":\"text\",\"text\":\"See you at the station at 6:30 tonight\"}";

SessionKeys agreed_keys() {
  const IdentityKeyPair phone_static = phone_side::x25519_key_pair();
  const IdentityKeyPair phone_ephemeral = phone_side::x25519_key_pair();
  const IdentityKeyPair identity = phone_side::x25519_key_pair();
  return std::move(*derive_session_keys("0123456789abcdef", identity.secret,
                                        phone_static.public_key, phone_ephemeral.public_key));
}

void seal_command(benchmark::State& state) {
  SessionKeys keys = agreed_keys();
  for (auto _ : state) {
    benchmark::DoNotOptimize(seal_box_next(keys, kCommand));
  }
  // Counts plaintext only, without what sealing adds: kCommand is 60 bytes, so 1,000 rounds report
  // 60,000 bytes.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kCommand.size()));
}
BENCHMARK(seal_command);

void open_command(benchmark::State& state) {
  SessionKeys keys = agreed_keys();
  // Sealed with the receive key because open_box_next opens what the phone sent; the 0 given here
  // has to match the counter set before each opening.
  const Bytes box =
      seal_box(keys.receive_key, 0,
               std::span(reinterpret_cast<const std::uint8_t*>(kCommand.data()), kCommand.size()));
  for (auto _ : state) {
    // The counter stays at 0 so that every round opens the same box.
    keys.receive_counter = 0;
    benchmark::DoNotOptimize(open_box_next(box, keys));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kCommand.size()));
}
BENCHMARK(open_command);

void respond_to_pake1(benchmark::State& state) {
  const phone_side::PakeStart start = phone_side::pake_start("7K3QPZ");
  for (auto _ : state) {
    benchmark::DoNotOptimize(pake_respond("7K3QPZ", start.T));
  }
}
BENCHMARK(respond_to_pake1);

void agree_session_keys(benchmark::State& state) {
  const IdentityKeyPair identity = phone_side::x25519_key_pair();
  const IdentityKeyPair phone_static = phone_side::x25519_key_pair();
  const IdentityKeyPair phone_ephemeral = phone_side::x25519_key_pair();
  for (auto _ : state) {
    benchmark::DoNotOptimize(derive_session_keys(
        "0123456789abcdef", identity.secret, phone_static.public_key, phone_ephemeral.public_key));
  }
}
BENCHMARK(agree_session_keys);

}  // namespace
}  // namespace tavrinel

BENCHMARK_MAIN();
