// The whole road of one command over loopback WebSocket: a paired phone seals a "move", sends it
// over its WebSocket connection, the listener's reader queues the text, the real session opens
// the box and puts the event on the input queue. Measured beside a bare Beast WebSocket echo on
// the same machine in the same run, which is the floor any WebSocket road stands on.
//
// Prints p50 and p99 of phone send -> input queue, commands per second on one connection, the
// echo round trip, and their ratio.

#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "src/input_event.h"
#include "src/pairing.h"
#include "src/runtime/runtime.h"
#include "src/secure.h"
#include "src/server.h"
#include "src/session.h"
#include "testing/phone_connection.h"
#include "testing/session_context.h"
#include "testing/test_phone.h"

namespace tavrinel {
namespace {

namespace asio = boost::asio;
namespace websocket = boost::beast::websocket;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using Micros = std::chrono::duration<double, std::micro>;

// Takes events off the input queue on a thread of its own, as the input thread does, and notes
// when each arrived.
class QueueWatcher {
 public:
  explicit QueueWatcher(InputQueueReceiver queue)
      : thread_([this, q = std::move(queue)]() mutable {
          while (q.receive_blocking()) {
            std::lock_guard lock(mutex_);
            ++arrived_;
            last_arrival_ = Clock::now();
            changed_.notify_all();
          }
        }) {}
  // The queue must be closed by then (every sender gone).
  ~QueueWatcher() { thread_.join(); }

  std::uint64_t arrived() {
    std::lock_guard lock(mutex_);
    return arrived_;
  }
  // Waits until `count` events in all have arrived; when the last of them did. Nothing when
  // they do not come (the session has ended).
  std::optional<Clock::time_point> wait_for(std::uint64_t count) {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, std::chrono::seconds(10), [&] { return arrived_ >= count; })) {
      return std::nullopt;
    }
    return last_arrival_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::uint64_t arrived_ = 0;
  Clock::time_point last_arrival_;
  std::thread thread_;
};

rt::Task<void> accept_into(tcp::acceptor& acceptor, rt::Runtime& runtime,
                           std::shared_ptr<const SessionContext> ctx) {
  for (;;) {
    tcp::socket socket(runtime.executor());
    co_await acceptor.async_accept(socket, asio::use_awaitable);
    const auto strand = socket.get_executor();
    asio::co_spawn(strand, serve_connection(std::move(socket), ctx), asio::detached);
  }
}

rt::Task<void> echo_connection(tcp::socket socket) {
  websocket::stream<tcp::socket> ws(std::move(socket));
  ws.next_layer().set_option(tcp::no_delay(true));
  co_await ws.async_accept(asio::use_awaitable);
  boost::beast::flat_buffer buffer;
  for (;;) {
    co_await ws.async_read(buffer, asio::use_awaitable);
    ws.text(ws.got_text());
    co_await ws.async_write(buffer.data(), asio::use_awaitable);
    buffer.consume(buffer.size());
  }
}

rt::Task<void> echo_server(tcp::acceptor& acceptor, rt::Runtime& runtime) {
  for (;;) {
    tcp::socket socket(runtime.executor());
    co_await acceptor.async_accept(socket, asio::use_awaitable);
    const auto strand = socket.get_executor();
    asio::co_spawn(strand, echo_connection(std::move(socket)), asio::detached);
  }
}

tcp::acceptor loopback_acceptor(rt::Runtime& runtime) {
  return tcp::acceptor(runtime.executor(),
                       tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
}

// Everything the benchmarks share: the helper's road with one paired phone that has said hello,
// and an echo server with one client.
struct Road {
  std::filesystem::path folder;
  // Goes after the run time, whose tasks hold the senders of the queue.
  std::unique_ptr<QueueWatcher> watcher;
  rt::Runtime runtime{2, 4};
  std::shared_ptr<AppState> state;
  test::WiredSessionContext wired;
  tcp::acceptor helper_acceptor = loopback_acceptor(runtime);
  tcp::acceptor echo_acceptor = loopback_acceptor(runtime);
  test::TestPhone phone{"Bench phone"};
  std::unique_ptr<test::PhoneConnection> link;
  std::unique_ptr<test::PhoneConnection> echo;
  std::vector<double> road_micros;
  std::vector<double> echo_micros;
  double moves_per_second = 0;

  explicit Road(std::filesystem::path data)
      : folder(std::move(data)),
        state(std::make_shared<AppState>(folder / kDeviceFileName, std::vector<Device>{})),
        wired(test::wire_session_context(runtime.blocking(),
                                         {.app_state = state, .name = "Bench Mac", .port = 0})) {
    watcher = std::make_unique<QueueWatcher>(std::move(wired.input));
    const Key32 helper_public = wired.ctx->identity_public;
    // The phone is paired as a finished pairing leaves it; pairing is not part of the road.
    const Device device = state->add_device(phone.name(), phone.public_key_text());
    phone.set_paired(device.id, helper_public);

    const auto helper_port = helper_acceptor.local_endpoint().port();
    const auto echo_port = echo_acceptor.local_endpoint().port();
    runtime.spawn(accept_into(helper_acceptor, runtime, wired.ctx));
    runtime.spawn(echo_server(echo_acceptor, runtime));

    link = std::move(test::PhoneConnection::connect("127.0.0.1", helper_port).value());
    (void)link->send(phone.hello());
    const auto ack = phone.read_hello_ack(link->receive().value());
    if (!ack || !phone.open(link->receive().value()) || !phone.open(link->receive().value())) {
      std::fprintf(stderr, "road_bench: the bench phone could not start its session\n");
      std::exit(1);
    }
    echo = std::move(test::PhoneConnection::connect("127.0.0.1", echo_port).value());
  }
};

Road* road = nullptr;

const std::string kMove = R"({"dx":1,"dy":-1,"t":"move"})";

double percentile(std::vector<double> samples, double p) {
  if (samples.empty()) {
    return 0;
  }
  std::sort(samples.begin(), samples.end());
  const auto index = static_cast<std::size_t>(p * static_cast<double>(samples.size() - 1) + 0.5);
  return samples[index];
}

// An envelope as long as that of a boxed move (its plaintext and the 16-byte tag, in base64).
std::string envelope_like_a_move() {
  const std::size_t sealed = kMove.size() + kBoxTagBytes;
  return R"({"c":")" + std::string((sealed + 2) / 3 * 4, 'A') + R"(","t":"x"})";
}

void BM_EchoRoundTrip(benchmark::State& state) {
  const std::string text = envelope_like_a_move();
  std::vector<double> samples;
  for (auto _ : state) {
    const auto start = Clock::now();
    (void)road->echo->send(text);
    auto back = road->echo->receive();
    const Micros took = Clock::now() - start;
    benchmark::DoNotOptimize(back);
    state.SetIterationTime(took.count() / 1e6);
    samples.push_back(took.count());
  }
  state.counters["p50_us"] = percentile(samples, 0.50);
  state.counters["p99_us"] = percentile(samples, 0.99);
  road->echo_micros.insert(road->echo_micros.end(), samples.begin(), samples.end());
}
BENCHMARK(BM_EchoRoundTrip)->UseManualTime()->Iterations(5000);

void BM_MoveToInputQueue(benchmark::State& state) {
  std::vector<double> samples;
  for (auto _ : state) {
    const std::string boxed = road->phone.command(nlohmann::json::parse(kMove));
    const auto target = road->watcher->arrived() + 1;
    const auto start = Clock::now();
    (void)road->link->send(boxed);
    const auto arrived = road->watcher->wait_for(target);
    if (!arrived) {
      state.SkipWithError("the move did not reach the input queue");
      break;
    }
    const Micros took = *arrived - start;
    state.SetIterationTime(took.count() / 1e6);
    samples.push_back(took.count());
  }
  state.counters["p50_us"] = percentile(samples, 0.50);
  state.counters["p99_us"] = percentile(samples, 0.99);
  road->road_micros.insert(road->road_micros.end(), samples.begin(), samples.end());
}
BENCHMARK(BM_MoveToInputQueue)->UseManualTime()->Iterations(5000);

// Commands sent back to back on one connection; the time runs until the last one is queued.
void BM_MovesPerSecond(benchmark::State& state) {
  const auto batch = static_cast<std::uint64_t>(state.range(0));
  double seconds = 0;
  for (auto _ : state) {
    std::vector<std::string> boxed;
    for (std::uint64_t i = 0; i < batch; ++i) {
      boxed.push_back(road->phone.command(nlohmann::json::parse(kMove)));
    }
    const auto target = road->watcher->arrived() + batch;
    const auto start = Clock::now();
    for (const auto& text : boxed) {
      (void)road->link->send(text);
    }
    const auto arrived = road->watcher->wait_for(target);
    if (!arrived) {
      state.SkipWithError("the moves did not reach the input queue");
      break;
    }
    const std::chrono::duration<double> took = *arrived - start;
    state.SetIterationTime(took.count());
    seconds += took.count();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * batch));
  road->moves_per_second = static_cast<double>(state.iterations() * batch) / seconds;
}
BENCHMARK(BM_MovesPerSecond)->Arg(2000)->UseManualTime()->Iterations(10);

}  // namespace
}  // namespace tavrinel

int main(int argc, char** argv) {
  using namespace tavrinel;
  benchmark::Initialize(&argc, argv);
  const auto folder =
      std::filesystem::temp_directory_path() / ("road-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  {
    Road shared(folder);
    road = &shared;
    benchmark::RunSpecifiedBenchmarks();
    const double road_p50 = percentile(shared.road_micros, 0.50);
    const double echo_p50 = percentile(shared.echo_micros, 0.50);
    std::printf(
        "\nroad: phone send -> input queue  p50 %.1f us  p99 %.1f us  (%zu moves)\n"
        "road: commands per second on one connection  %.0f\n"
        "bare Beast WebSocket echo round trip  p50 %.1f us  p99 %.1f us\n"
        "ratio road p50 / echo round trip p50  %.2f\n",
        road_p50, percentile(shared.road_micros, 0.99), shared.road_micros.size(),
        shared.moves_per_second, echo_p50, percentile(shared.echo_micros, 0.99),
        echo_p50 > 0 ? road_p50 / echo_p50 : 0.0);
    road = nullptr;
    shared.link->close();
    shared.echo->close();
    shared.runtime.stop();
  }
  std::filesystem::remove_all(folder);
  benchmark::Shutdown();
  return 0;
}
