// Figures for the Bluetooth LE peripheral package on the simulated radio: an operation's round
// trip through the manager thread, one notification of 160 bytes (the size the service sends),
// and a central's write through the delegate, the application's queue and its answer.

#include <benchmark/benchmark.h>

#include "platform/corebluetooth/simulated_bluetooth.h"
#include "src/runtime/runtime.h"
#include "vendor/vesselink/src/peripheral/corebluetooth/mod.h"

namespace vesselink {
namespace {

namespace rt = tavrinel::rt;
using tavrinel::platform::cb::SimulatedBluetooth;

// Operations per timed round. One block_on call covers a whole batch, so its own cost is spread
// over 1,000 operations.
constexpr int kBatch = 1000;
const Uuid kService = *Uuid::parse("6f2a0001-5b1e-4a8a-9c3e-2d7b1e0c4a11");
const Uuid kWrite = *Uuid::parse("6f2a0002-5b1e-4a8a-9c3e-2d7b1e0c4a11");
const Uuid kNotify = *Uuid::parse("6f2a0003-5b1e-4a8a-9c3e-2d7b1e0c4a11");

// A powered peripheral with one service and a connected central. Members are destroyed in reverse
// order, so the peripheral and the event receiver go before the runtime, and host can be built
// from radio because radio is declared first.
struct Bench {
  Bench() : radio(std::make_shared<SimulatedBluetooth>()), host(radio) {
    auto [sender, receiver] = rt::channel<BleEvent>(256);
    events.emplace(std::move(receiver));
    peripheral.emplace(std::move(Peripheral::create(std::move(sender), host).value()));
    GattService service{kService, true, {}};
    GattCharacteristic write;
    write.uuid = kWrite;
    GattCharacteristic notify;
    notify.uuid = kNotify;
    service.characteristics = {write, notify};
    // Waits until the service has been added, so the central connects to a peripheral that already
    // has its characteristics.
    runtime.block_on(add(service));
    phone = radio->connect_central("0B1C6A2E-4F5D-4C3B-9A8E-7D6C5B4A3921");
    // The first state report.
    (void)events->receive_blocking();
  }

  // Takes the service by value so that the coroutine frame owns it while the operation is pending.
  rt::Task<void> add(GattService service) { (void)co_await peripheral->add_service(service); }

  std::shared_ptr<SimulatedBluetooth> radio;
  Host host;
  rt::Runtime runtime{2, 1};
  std::optional<rt::Receiver<BleEvent>> events;
  std::optional<Peripheral> peripheral;
  std::shared_ptr<tavrinel::platform::cb::SimulatedCentral> phone;
};

rt::Task<void> powered_batch(Peripheral& peripheral) {
  for (int i = 0; i < kBatch; ++i) {
    benchmark::DoNotOptimize((co_await peripheral.is_powered()).ok());
  }
}

void BM_OperationRoundTrip(benchmark::State& state) {
  Bench bench;
  for (auto _ : state) {
    bench.runtime.block_on(powered_batch(*bench.peripheral));
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_OperationRoundTrip)->Unit(benchmark::kMillisecond)->UseRealTime();

rt::Task<void> notify_batch(Peripheral& peripheral) {
  for (int i = 0; i < kBatch; ++i) {
    // Each update moves its chunk away, so a new one is needed every time; its allocation is part
    // of the figure.
    Bytes chunk(160, 'x');
    benchmark::DoNotOptimize(
        (co_await peripheral.update_characteristic(kNotify, std::move(chunk))).ok());
  }
}

void BM_Notification160(benchmark::State& state) {
  Bench bench;
  for (auto _ : state) {
    bench.runtime.block_on(notify_batch(*bench.peripheral));
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_Notification160)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CentralWriteAnswered(benchmark::State& state) {
  Bench bench;
  // Looked up once before the loop, so the search is not timed.
  const auto write = bench.radio->characteristic("6f2a0002-5b1e-4a8a-9c3e-2d7b1e0c4a11");
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) {
      // Starts the write and keeps its pending answer. The order matters: this same thread plays
      // the application, so waiting on the answer before sending the response would block forever.
      auto answer = bench.phone->write({{write, Bytes(160, 'w'), 0}});
      // The constructor has already taken the first state report off the queue, so the next event
      // here is the write request; std::get throws for any other kind.
      auto event = bench.events->receive_blocking();
      std::get<BleEvent::WriteRequest>(event->kind).responder.send(AttResult::Success);
      benchmark::DoNotOptimize(answer.get());
    }
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_CentralWriteAnswered)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace vesselink

BENCHMARK_MAIN();
