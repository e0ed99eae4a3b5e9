// Where the time of one command on the WebSocket road goes, stage by stage, with the very texts
// of a boxed "move" as a phone sends it: the frame read off the socket, the hop of the text from
// the reader to the session, the envelope parsed, the box decoded and opened, the paired-phone
// check, the command parsed and translated, the event queued and its hop to the input thread.
// Each stage also runs one item at a time where that costs a wake-up or a system call per item.
// The whole session (everything after the frame read) runs last, to show what the stages cost
// together in the real loop, with its waits between texts. Ends with one table in ns per item.

#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "bench/road_support.h"
#include "src/device_file.h"
#include "src/input_command.h"
#include "src/messages.h"
#include "src/runtime/channel.h"
#include "src/runtime/runtime.h"
#include "src/runtime/wake_up.h"
#include "src/secure.h"
#include "src/session.h"
#include "testing/phone_side.h"

namespace tavrinel::bench {
namespace {

namespace asio = boost::asio;
namespace websocket = boost::beast::websocket;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

const std::string kMove = R"({"dx":1,"dy":-1,"t":"move"})";

// Session keys of one connection, and the envelope of a move sealed with its receive key at
// counter 0 (so that every round may open it again after setting the counter back).
struct SealedMove {
  SessionKeys keys = agreed_keys();
  std::string envelope = outgoing::envelope_x(
      seal_box(keys.receive_key, 0,
               std::span(reinterpret_cast<const std::uint8_t*>(kMove.data()), kMove.size())));

  static SessionKeys agreed_keys() {
    const IdentityKeyPair phone_static = phone_side::x25519_key_pair();
    const IdentityKeyPair phone_ephemeral = phone_side::x25519_key_pair();
    const IdentityKeyPair identity = phone_side::x25519_key_pair();
    return std::move(*derive_session_keys("0123456789abcdef", identity.secret,
                                          phone_static.public_key, phone_ephemeral.public_key));
  }
};

const SealedMove& sealed_move() {
  static const SealedMove sealed;
  return sealed;
}

// The number of items one iteration handles, for the table.
void count_items(benchmark::State& state, std::int64_t items) {
  state.counters["items"] = static_cast<double>(items);
  state.SetItemsProcessed(state.iterations() * items);
}

// A WebSocket connection over loopback TCP: the server's Beast stream as the helper reads with
// it, and the phone's socket on which frames are written as they are.
struct LoopbackWebSocket {
  asio::io_context io;
  websocket::stream<tcp::socket> server{io};
  websocket::stream<tcp::socket> phone{io};

  LoopbackWebSocket() {
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
    phone.next_layer().connect(acceptor.local_endpoint());
    acceptor.accept(server.next_layer());
    std::thread handshake([this] { phone.handshake("127.0.0.1", "/"); });
    server.accept();
    handshake.join();
  }
};

// Frames of a boxed move waiting in the socket (Arg), read as the helper's reader does: one
// message at a time into a buffer, copied out as a text.
void BM_FrameRead(benchmark::State& state) {
  LoopbackWebSocket link;
  const auto frames_per_round = static_cast<std::size_t>(state.range(0));
  std::string frames;
  for (std::size_t i = 0; i < frames_per_round; ++i) {
    frames += client_text_frame(sealed_move().envelope);
  }
  boost::beast::flat_buffer buffer;
  for (auto _ : state) {
    asio::write(link.phone.next_layer(), asio::buffer(frames));
    const auto start = Clock::now();
    for (std::size_t i = 0; i < frames_per_round; ++i) {
      link.server.read(buffer);
      std::string text = boost::beast::buffers_to_string(buffer.data());
      buffer.consume(buffer.size());
      benchmark::DoNotOptimize(text);
    }
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
  }
  count_items(state, state.range(0));
}
BENCHMARK(BM_FrameRead)->Arg(1)->Arg(256)->UseManualTime();

// Queues as the transport's reader does: at once while there is room, waiting only when full.
rt::Task<bool> push_text(rt::Sender<std::string>& tx, std::string text) {
  if (tx.try_push(text)) {
    co_return true;
  }
  co_return !tx.is_closed() && co_await tx.send(std::move(text));
}

rt::Task<void> send_texts(rt::Sender<std::string> tx, const std::vector<std::string>& texts) {
  for (const auto& text : texts) {
    co_await push_text(tx, text);
  }
}

// Takes texts as the session does: everything queued without waiting, then one wait on the
// wake-up that the queue pokes.
rt::Task<void> take_texts(rt::Receiver<std::string> rx) {
  const auto wake = std::make_shared<rt::WakeUp>();
  rx.notify_on(wake);
  for (;;) {
    if (auto text = rx.try_receive()) {
      benchmark::DoNotOptimize(*text);
      continue;
    }
    if (rx.is_closed()) {
      co_return;
    }
    if (!wake->try_take()) {
      co_await wake->wait();
    }
  }
}

// The reader's task and the session's task, each on a strand of its own as a connection runs
// them.
rt::Task<void> hop_texts(std::size_t capacity, const std::vector<std::string>& texts) {
  auto [tx, rx] = rt::channel<std::string>(capacity);
  const auto executor = co_await asio::this_coro::executor;
  rt::Task<void> sender = send_texts(std::move(tx), texts);
  rt::Task<void> taker =
      asio::co_spawn(rt::strand_beside(executor), take_texts(std::move(rx)), asio::use_awaitable);
  co_await (std::move(sender) && std::move(taker));
}

// Texts from the reader's task to the session's task through the link's queue. With room for
// one text the session is woken for every text; with the link's room it takes them as they come.
void BM_TextHop(benchmark::State& state) {
  rt::Runtime runtime(2, 1);
  const auto capacity = static_cast<std::size_t>(state.range(0));
  const std::vector<std::string> texts(1000, sealed_move().envelope);
  for (auto _ : state) {
    runtime.block_on(hop_texts(capacity, texts));
  }
  count_items(state, static_cast<std::int64_t>(texts.size()));
}
BENCHMARK(BM_TextHop)->Arg(1)->Arg(kLinkQueueCapacity)->UseRealTime();

void BM_ParseEnvelope(benchmark::State& state) {
  const std::string& envelope = sealed_move().envelope;
  for (auto _ : state) {
    benchmark::DoNotOptimize(parse_plain(envelope));
  }
  count_items(state, 1);
}
BENCHMARK(BM_ParseEnvelope);

std::string box_text() {
  return std::get<Plain::X>(parse_plain(sealed_move().envelope).value().value).c;
}

void BM_DecodeBox(benchmark::State& state) {
  const std::string text = box_text();
  for (auto _ : state) {
    benchmark::DoNotOptimize(base64_decode(text));
  }
  count_items(state, 1);
}
BENCHMARK(BM_DecodeBox);

void BM_OpenBox(benchmark::State& state) {
  SealedMove sealed;
  const std::optional<Bytes> box =
      base64_decode(std::get<Plain::X>(parse_plain(sealed.envelope).value().value).c);
  for (auto _ : state) {
    sealed.keys.receive_counter = 0;
    benchmark::DoNotOptimize(open_box_next(box, sealed.keys));
  }
  count_items(state, 1);
}
BENCHMARK(BM_OpenBox);

void BM_PairedCheck(benchmark::State& state) {
  const auto folder =
      std::filesystem::temp_directory_path() / ("road-stages-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  {
    AppState app_state(folder / kDeviceFileName, {});
    const Device device = app_state.add_device("Bench phone", "a2V5");
    for (auto _ : state) {
      benchmark::DoNotOptimize(app_state.enabled() && app_state.wifi_enabled() &&
                               app_state.has_device(device.id));
    }
  }
  std::filesystem::remove_all(folder);
  count_items(state, 1);
}
BENCHMARK(BM_PairedCheck);

void BM_ParseCommand(benchmark::State& state) {
  const Bytes plaintext(kMove.begin(), kMove.end());
  for (auto _ : state) {
    benchmark::DoNotOptimize(parse_command(plaintext));
  }
  count_items(state, 1);
}
BENCHMARK(BM_ParseCommand);

void BM_Translate(benchmark::State& state) {
  const Command command = parse_command(Bytes(kMove.begin(), kMove.end())).value();
  for (auto _ : state) {
    benchmark::DoNotOptimize(to_input_event(command, false));
  }
  count_items(state, 1);
}
BENCHMARK(BM_Translate);

// The session's send on the input queue alone; the queue is emptied outside the timing.
void BM_InputQueueSend(benchmark::State& state) {
  auto [sender, receiver] = input_queue();
  constexpr int kBatch = 1000;
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) {
      sender.send(InputEvent::Move{1, -1});
    }
    state.PauseTiming();
    while (receiver.try_receive()) {
    }
    state.ResumeTiming();
  }
  count_items(state, kBatch);
}
BENCHMARK(BM_InputQueueSend);

// Events from the session to the input thread: one at a time, each waking the thread, or a
// stream of them (Arg), until the thread has taken the last.
void BM_InputQueueHop(benchmark::State& state) {
  auto [sender, receiver] = input_queue();
  QueueWatcher watcher(std::move(receiver));
  const auto batch = static_cast<std::uint64_t>(state.range(0));
  for (auto _ : state) {
    const auto target = watcher.arrivals().count() + batch;
    for (std::uint64_t i = 0; i < batch; ++i) {
      sender.send(InputEvent::Move{1, -1});
    }
    if (!watcher.arrivals().wait_for(target)) {
      state.SkipWithError("the events did not reach the thread");
      break;
    }
  }
  count_items(state, state.range(0));
  // Closing the queue ends the watcher before it goes.
  { const auto closing = std::move(sender); }
}
BENCHMARK(BM_InputQueueHop)->Arg(1)->Arg(1000)->UseRealTime();

rt::Task<void> feed(rt::Sender<std::string>& incoming, std::vector<std::string> texts) {
  for (auto& text : texts) {
    co_await push_text(incoming, std::move(text));
  }
}

// The real session on the system clock, everything after the frame read: texts handed over by a
// task of the session's strand as the reader hands them, until the input thread has taken the
// last event. One at a time (each a wake-up of the session and of the input thread) or a stream.
void BM_Session(benchmark::State& state) {
  const auto folder =
      std::filesystem::temp_directory_path() / ("road-session-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  {
    auto app_state = std::make_shared<AppState>(folder / kDeviceFileName, std::vector<Device>{});
    HelperRoad road(app_state);
    test::TestPhone phone("Bench phone");
    phone.set_paired(app_state->add_device(phone.name(), phone.public_key_text()).id,
                     road.helper_public());
    auto [incoming_tx, incoming_rx] = rt::channel<std::string>(kLinkQueueCapacity);
    auto [outgoing_tx, outgoing_rx] = rt::channel<std::string>(kLinkQueueCapacity);
    const auto strand = road.runtime().executor();
    asio::co_spawn(strand,
                   run_session({road.context(), Transport::Wifi, std::move(incoming_rx),
                                std::move(outgoing_tx)}),
                   asio::detached);
    const auto hand_over = [&](std::vector<std::string> texts) {
      // The reader's strand is not the session's, as on a connection.
      asio::co_spawn(road.runtime().executor(), feed(incoming_tx, std::move(texts)),
                     asio::use_future)
          .get();
    };
    hand_over({phone.hello()});
    bool started = phone.read_hello_ack(outgoing_rx.receive_blocking().value_or("")).ok();
    for (int i = 0; started && i < 2; ++i) {
      started = phone.open(outgoing_rx.receive_blocking().value_or("")).ok();
    }
    if (!started) {
      state.SkipWithError("the session did not start");
    }
    const auto batch = static_cast<std::size_t>(state.range(0));
    for (auto _ : state) {
      if (!started) {
        break;
      }
      state.PauseTiming();
      std::vector<std::string> texts;
      for (std::size_t i = 0; i < batch; ++i) {
        texts.push_back(phone.command(nlohmann::json::parse(kMove)));
      }
      const auto target = road.arrivals().count() + batch;
      state.ResumeTiming();
      hand_over(std::move(texts));
      if (!road.arrivals().wait_for(target)) {
        state.SkipWithError("the moves did not reach the input thread");
        break;
      }
    }
    { const auto closing = std::move(incoming_tx); }
  }
  std::filesystem::remove_all(folder);
  count_items(state, state.range(0));
}
BENCHMARK(BM_Session)->Arg(1)->Arg(1000)->UseRealTime();

// Keeps what the console shows and writes the table at the end.
class TableReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& run : runs) {
      const auto items = run.counters.find("items");
      if (run.error_occurred || run.run_type != Run::RT_Iteration || items == run.counters.end()) {
        continue;
      }
      const double ns = run.GetAdjustedRealTime() *
                        benchmark::GetTimeUnitMultiplier(benchmark::kNanosecond) /
                        benchmark::GetTimeUnitMultiplier(run.time_unit) / items->second.value;
      rows_.push_back({run.benchmark_name(), ns});
    }
  }

  void print_table() const {
    std::printf("\nstage of one boxed move                                ns per item\n");
    for (const auto& row : rows_) {
      std::printf("  %-52s %9.0f\n", describe(row.name).c_str(), row.ns);
    }
  }

 private:
  struct Row {
    std::string name;
    double ns;
  };

  static std::string describe(const std::string& name) {
    static const std::vector<std::pair<std::string, std::string>> kStages{
        {"BM_FrameRead/1/", "frame read, one per system call"},
        {"BM_FrameRead/256/", "frame read, 256 waiting in the socket"},
        {"BM_TextHop/1/", "text hop reader -> session, a wake-up each"},
        {"BM_TextHop/64/", "text hop reader -> session, room for 64"},
        {"BM_ParseEnvelope", "parse envelope (parse_plain)"},
        {"BM_DecodeBox", "decode box (base64)"},
        {"BM_OpenBox", "open box (open_box_next)"},
        {"BM_PairedCheck", "switches and paired-phone check"},
        {"BM_ParseCommand", "parse command (parse_command)"},
        {"BM_Translate", "translate (to_input_event)"},
        {"BM_InputQueueSend", "input queue send"},
        {"BM_InputQueueHop/1/", "input queue -> input thread, a wake-up each"},
        {"BM_InputQueueHop/1000/", "input queue -> input thread, in a stream"},
        {"BM_Session/1/", "whole session, text -> input thread, one at a time"},
        {"BM_Session/1000/", "whole session, text -> input thread, in a stream"},
    };
    for (const auto& [prefix, text] : kStages) {
      if (name.starts_with(prefix)) {
        return text;
      }
    }
    return name;
  }

  std::vector<Row> rows_;
};

}  // namespace
}  // namespace tavrinel::bench

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
    return 1;
  }
  tavrinel::bench::TableReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_table();
  benchmark::Shutdown();
  return 0;
}
