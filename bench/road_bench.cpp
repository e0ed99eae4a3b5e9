// The whole road of one command over loopback WebSocket: a paired phone seals a "move", sends it
// over its WebSocket connection, the listener's reader queues the text, the real session opens
// the box and puts the event on the input queue, where a thread standing in for the input thread
// takes it. Measured beside bare Beast WebSocket servers in the same run, on the same machine
// with the same client: the floor any WebSocket road stands on.
//
//   road_bench [--latency-moves N] [--moves N] [--rounds N] [--pings N] [--counted-pings N]
//              [--reconnect-pings N]
//
// Latency: phone send -> event on the input queue, one move at a time, beside the round trip of
// a message of the same size to a bare echo server (samples taken in turns, so that all see the
// same noise). Two roads are timed: one whose queue a watcher looks at without ever sleeping,
// which sees the event as it lands on the queue; and one whose watcher sleeps until the queue
// wakes it, as the input thread does, which adds that thread's wake-up.
// Throughput: N moves sealed and framed beforehand, written back to back on one connection, until
// the last is taken off the input queue; beside the same frames written to a bare server that
// only reads and counts them. The best of the rounds is kept for each.
// The reply road: a boxed "ping" sent, its boxed "pong" read back, one at a time, beside the round
// trip of a message of the same size to the bare echo server (samples in turns). Then, in blocks
// that alternate between the two, the system calls and context switches of the servers' threads
// per round trip. Every pong is opened, so one lost or out of order stops the bench.
// Beside a reconnecting phone: the same reply road of one phone while, on a road of its own, a
// second phone connects, says hello and leaves again and again, in blocks that alternate between
// a paired phone (its hello is accepted: a key agreement, and its last contact saved to the device
// file on disk whenever the second has changed) and an unknown one (its hello is refused: no key
// agreement, nothing saved). What a phone's return costs the others shows as the ratio of the two.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <unistd.h>

#include "bench/road_support.h"
#include "src/device_file.h"
#include "src/secure.h"

namespace tavrinel::bench {
namespace {

using Micros = std::chrono::duration<double, std::micro>;
using Seconds = std::chrono::duration<double>;

const std::string kMove = R"({"dx":1,"dy":-1,"t":"move"})";
const std::string kPing = R"({"t":"ping"})";

struct Options {
  std::size_t latency_moves = 5000;
  std::size_t moves = 100'000;
  std::size_t rounds = 3;
  // Enough for the pings to span several seconds: the kernel moves the phone's, the helper's and
  // the echo's threads between CPUs every few hundred milliseconds, and one placement can make a
  // round trip a third slower for one server and not the other. A few thousand pings see one or
  // two placements, and their medians swing either way by as much from run to run.
  std::size_t pings = 40'000;
  std::size_t counted_pings = 4000;
  // Pings timed beside each kind of reconnecting phone.
  std::size_t reconnect_pings = 10'000;
};

Options read_options(int argc, char** argv) {
  Options options;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view name = argv[i];
    const std::size_t value = std::stoul(argv[i + 1]);
    if (name == "--latency-moves") {
      options.latency_moves = value;
    } else if (name == "--moves") {
      options.moves = value;
    } else if (name == "--rounds") {
      options.rounds = value;
    } else if (name == "--pings") {
      options.pings = value;
    } else if (name == "--counted-pings") {
      options.counted_pings = value;
    } else if (name == "--reconnect-pings") {
      options.reconnect_pings = value;
    } else {
      throw std::invalid_argument("unknown option " + std::string(name));
    }
  }
  return options;
}

// An envelope as long as that of a box holding `plaintext` (it and the 16-byte tag, in base64).
std::string envelope_like(std::string_view plaintext) {
  const std::size_t sealed = plaintext.size() + kBoxTagBytes;
  return R"({"c":")" + std::string((sealed + 2) / 3 * 4, 'A') + R"(","t":"x"})";
}

// Writes `frames` (holding `count` frames) and waits for the last of them to arrive; how many
// arrived per second. Throws when they do not all arrive.
double arrivals_per_second(FramePhone& link, Arrivals& arrivals, std::string_view frames,
                           std::size_t count) {
  const auto target = arrivals.count() + count;
  const auto start = Clock::now();
  link.write(frames);
  const auto last = arrivals.wait_for(target, std::chrono::seconds(60));
  if (!last) {
    throw std::runtime_error("not every frame arrived");
  }
  return static_cast<double>(count) / Seconds(*last - start).count();
}

struct Figures {
  std::vector<double> queue_micros;
  std::vector<double> woken_micros;
  std::vector<double> echo_micros;
  double road_per_second = 0;
  double bare_per_second = 0;
  std::vector<double> pong_micros;
  std::vector<double> ping_echo_micros;
  // Per round trip, counted on the servers' threads.
  struct PerRoundTrip {
    std::optional<double> syscalls;
    double context_switches = 0;
    double cpu_micros = 0;
  };
  PerRoundTrip pong_costs;
  PerRoundTrip echo_costs;
  std::size_t counted_pings = 0;
  // The reply road while another phone reconnects, paired or unknown.
  std::vector<double> beside_paired_micros;
  std::vector<double> beside_unknown_micros;
  std::uint64_t paired_reconnects = 0;
  std::uint64_t unknown_reconnects = 0;
};

// A paired phone in session on a road of the helper's.
class RoadPhone {
 public:
  RoadPhone(const std::filesystem::path& folder, std::string_view name, Watching watching)
      : state_(std::make_shared<AppState>(folder / kDeviceFileName, std::vector<Device>{})),
        road_(state_, {}, watching),
        phone_(std::string(name)) {
    // The phone is paired as a finished pairing leaves it; pairing is not part of the road.
    const Device device = state_->add_device(phone_.name(), phone_.public_key_text());
    phone_.set_paired(device.id, road_.helper_public());
    link_ = std::make_unique<FramePhone>(road_.port());
    start_session(phone_, *link_);
  }
  ~RoadPhone() { link_->close(); }

  // The phone's next move, sealed and framed.
  std::string move_frame() {
    return client_text_frame(phone_.command(nlohmann::json::parse(kMove)));
  }

  // Sends one frame made beforehand; how long until its event arrived.
  Micros time_one(const std::string& frame) {
    const auto target = road_.arrivals().count() + 1;
    const auto start = Clock::now();
    link_->write(frame);
    const auto arrived = road_.arrivals().wait_for(target);
    if (!arrived) {
      throw std::runtime_error("a move did not reach the input queue");
    }
    return *arrived - start;
  }

  // The phone's next ping, sealed and framed.
  std::string ping_frame() {
    return client_text_frame(phone_.command(nlohmann::json::parse(kPing)));
  }

  // Sends one ping made beforehand and reads the helper's reply; how long that took.
  Micros time_ping(const std::string& frame, std::string& reply) {
    const auto start = Clock::now();
    link_->write(frame);
    reply = link_->receive();
    return Clock::now() - start;
  }

  // Opens a reply in order of arrival; throws unless it is the next pong.
  void check_pong(const std::string& reply) {
    const auto message = phone_.open(reply);
    if (!message || message->value("t", "") != "pong") {
      throw std::runtime_error("a pong was lost or came out of order");
    }
  }

  FramePhone& link() { return *link_; }
  Arrivals& arrivals() { return road_.arrivals(); }

 private:
  std::shared_ptr<AppState> state_;
  HelperRoad road_;
  test::TestPhone phone_;
  std::unique_ptr<FramePhone> link_;
};

// A second phone that connects, says hello and leaves, again and again on a thread of its own,
// as the paired phone or as an unknown one, whichever `paired` says at the start of each visit.
class ReconnectingPhone {
 public:
  ReconnectingPhone(std::uint16_t port, test::TestPhone& paired, test::TestPhone& unknown)
      : port_(port), paired_(paired), unknown_(unknown), thread_([this] { run(); }) {}
  ~ReconnectingPhone() {
    stop_ = true;
    thread_.join();
  }
  ReconnectingPhone(const ReconnectingPhone&) = delete;
  ReconnectingPhone& operator=(const ReconnectingPhone&) = delete;

  void set_paired(bool paired) { paired_turn_ = paired; }
  std::uint64_t paired_visits() const { return paired_visits_; }
  std::uint64_t unknown_visits() const { return unknown_visits_; }
  // Why the visits stopped, if they did.
  std::optional<std::string> failure() const {
    std::lock_guard lock(mutex_);
    return failure_;
  }

 private:
  void run() {
    try {
      while (!stop_) {
        FramePhone link(port_);
        if (paired_turn_) {
          start_session(paired_, link);
          ++paired_visits_;
        } else {
          link.write(client_text_frame(unknown_.hello()));
          const std::string reply = link.receive();
          if (reply.find(R"("t":"error")") == std::string::npos) {
            throw std::runtime_error("an unknown phone's hello was not refused");
          }
          ++unknown_visits_;
        }
        link.close();
      }
    } catch (const std::exception& error) {
      std::lock_guard lock(mutex_);
      failure_ = error.what();
    }
  }

  const std::uint16_t port_;
  test::TestPhone& paired_;
  test::TestPhone& unknown_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> paired_turn_{false};
  std::atomic<std::uint64_t> paired_visits_{0};
  std::atomic<std::uint64_t> unknown_visits_{0};
  mutable std::mutex mutex_;
  std::optional<std::string> failure_;
  std::thread thread_;
};

// One phone's ping -> pong on the helper's road (its paired phones saved on disk, as the helper
// keeps them) while a second phone reconnects, in blocks that alternate between the second phone
// paired and unknown, so that both see the same noise.
void time_replies_beside_reconnects(const Options& options, const std::filesystem::path& folder,
                                    Figures& figures) {
  std::filesystem::create_directories(folder);
  const auto state = std::make_shared<AppState>(folder / kDeviceFileName, std::vector<Device>{});
  HelperRoad road(state);
  test::TestPhone pinger("Pinging phone");
  test::TestPhone returning("Returning phone");
  test::TestPhone stranger("Unknown phone");
  for (test::TestPhone* phone : {&pinger, &returning}) {
    const Device device = state->add_device(phone->name(), phone->public_key_text());
    phone->set_paired(device.id, road.helper_public());
  }
  stranger.set_paired("0123456789abcdef", road.helper_public());
  FramePhone link(road.port());
  start_session(pinger, link);
  const auto ping = [&] {
    const std::string frame = client_text_frame(pinger.command(nlohmann::json::parse(kPing)));
    const auto start = Clock::now();
    link.write(frame);
    const std::string reply = link.receive();
    const Micros took = Clock::now() - start;
    const auto message = pinger.open(reply);
    if (!message || message->value("t", "") != "pong") {
      throw std::runtime_error("a pong was lost or came out of order");
    }
    return took.count();
  };

  const std::size_t block = 500;
  // The first pings of a block may still meet a visit of the other kind.
  const std::size_t settle = 20;
  const std::size_t blocks = (options.reconnect_pings + block - 1) / block;
  {
    ReconnectingPhone visits(road.port(), returning, stranger);
    for (std::size_t b = 0; b < 2 * blocks; ++b) {
      const bool paired = b % 2 == 1;
      visits.set_paired(paired);
      auto& samples = paired ? figures.beside_paired_micros : figures.beside_unknown_micros;
      for (std::size_t i = 0; i < settle + block; ++i) {
        const double took = ping();
        if (i >= settle) {
          samples.push_back(took);
        }
      }
      if (const auto failure = visits.failure()) {
        throw std::runtime_error("the reconnecting phone stopped: " + *failure);
      }
    }
    figures.paired_reconnects = visits.paired_visits();
    figures.unknown_reconnects = visits.unknown_visits();
  }
  link.close();
  (void)state->flush_saves(std::chrono::seconds(60));
}

Micros time_echo(FramePhone& link, const std::string& frame) {
  const auto start = Clock::now();
  link.write(frame);
  (void)link.receive();
  return Clock::now() - start;
}

// Ping -> pong through the real session beside the echo, one sample of each in turn. The pings
// are sealed beforehand and the pongs opened afterwards, so that the phone's crypto is not timed.
void time_replies(const Options& options, RoadPhone& road, FramePhone& echo_link,
                  Figures& figures) {
  const std::string echo_frame = client_text_frame(envelope_like(kPing));
  const std::size_t warm_up = 200;
  std::vector<std::string> pings;
  for (std::size_t i = 0; i < warm_up + options.pings; ++i) {
    pings.push_back(road.ping_frame());
  }
  std::vector<std::string> replies(pings.size());
  for (std::size_t i = 0; i < pings.size(); ++i) {
    const Micros echo_took = time_echo(echo_link, echo_frame);
    const Micros pong_took = road.time_ping(pings[i], replies[i]);
    if (i >= warm_up) {
      figures.ping_echo_micros.push_back(echo_took.count());
      figures.pong_micros.push_back(pong_took.count());
    }
  }
  for (const std::string& reply : replies) {
    road.check_pong(reply);
  }
}

// The servers' system calls and context switches per round trip, in blocks that alternate between
// the road and the echo. Only the phone runs on this thread, and every other thread but the two
// servers' is idle meanwhile (no moves are sent), so a block's counts are its server's.
void count_reply_costs(const Options& options, RoadPhone& road, FramePhone& echo_link,
                       Figures& figures) {
  const std::size_t block = 500;
  const std::size_t blocks = (options.counted_pings + block - 1) / block;
  const std::string echo_frame = client_text_frame(envelope_like(kPing));
  ThreadCounters counters;
  std::uint64_t pong_syscalls = 0;
  std::uint64_t pong_switches = 0;
  std::uint64_t pong_cpu_ns = 0;
  std::uint64_t echo_syscalls = 0;
  std::uint64_t echo_switches = 0;
  std::uint64_t echo_cpu_ns = 0;
  bool syscalls_counted = true;
  const auto count_block = [&](const auto& one_round_trip, std::uint64_t& syscalls,
                               std::uint64_t& switches, std::uint64_t& cpu_ns) {
    counters.enable();
    const ThreadCounters::Totals before = counters.read();
    for (std::size_t i = 0; i < block; ++i) {
      one_round_trip(i);
    }
    const ThreadCounters::Totals after = counters.read();
    counters.disable();
    switches += after.context_switches - before.context_switches;
    cpu_ns += after.cpu_ns - before.cpu_ns;
    if (before.syscalls && after.syscalls) {
      syscalls += *after.syscalls - *before.syscalls;
    } else {
      syscalls_counted = false;
    }
  };
  for (std::size_t b = 0; b < blocks; ++b) {
    std::vector<std::string> pings;
    for (std::size_t i = 0; i < block; ++i) {
      pings.push_back(road.ping_frame());
    }
    std::vector<std::string> replies(block);
    count_block([&](std::size_t i) { (void)road.time_ping(pings[i], replies[i]); }, pong_syscalls,
                pong_switches, pong_cpu_ns);
    for (const std::string& reply : replies) {
      road.check_pong(reply);
    }
    count_block([&](std::size_t) { (void)time_echo(echo_link, echo_frame); }, echo_syscalls,
                echo_switches, echo_cpu_ns);
  }
  const double rounds = static_cast<double>(blocks * block);
  figures.counted_pings = blocks * block;
  figures.pong_costs.context_switches = static_cast<double>(pong_switches) / rounds;
  figures.echo_costs.context_switches = static_cast<double>(echo_switches) / rounds;
  figures.pong_costs.cpu_micros = static_cast<double>(pong_cpu_ns) / rounds / 1000;
  figures.echo_costs.cpu_micros = static_cast<double>(echo_cpu_ns) / rounds / 1000;
  if (syscalls_counted) {
    figures.pong_costs.syscalls = static_cast<double>(pong_syscalls) / rounds;
    figures.echo_costs.syscalls = static_cast<double>(echo_syscalls) / rounds;
  }
}

Figures run(const Options& options, const std::filesystem::path& folder) {
  std::filesystem::create_directories(folder / "woken");
  std::filesystem::create_directories(folder / "queue");
  RoadPhone woken(folder / "woken", "Bench phone", Watching::Sleeps);
  BareServer echo(BareServer::Mode::Echo);
  BareServer counter(BareServer::Mode::Count);
  FramePhone echo_link(echo.port());
  FramePhone count_link(counter.port());

  Figures figures;
  {
    // Only while latency is timed: its watcher keeps a core busy.
    RoadPhone on_queue(folder / "queue", "Bench phone too", Watching::Spins);
    const std::string echo_frame = client_text_frame(envelope_like(kMove));
    const std::size_t warm_up = 200;
    std::vector<std::string> woken_frames;
    std::vector<std::string> queue_frames;
    for (std::size_t i = 0; i < warm_up + options.latency_moves; ++i) {
      woken_frames.push_back(woken.move_frame());
      queue_frames.push_back(on_queue.move_frame());
    }
    for (std::size_t i = 0; i < warm_up + options.latency_moves; ++i) {
      const auto start = Clock::now();
      echo_link.write(echo_frame);
      (void)echo_link.receive();
      const Micros echo_took = Clock::now() - start;
      const Micros queue_took = on_queue.time_one(queue_frames[i]);
      const Micros woken_took = woken.time_one(woken_frames[i]);
      if (i >= warm_up) {
        figures.echo_micros.push_back(echo_took.count());
        figures.queue_micros.push_back(queue_took.count());
        figures.woken_micros.push_back(woken_took.count());
      }
    }
  }

  time_replies(options, woken, echo_link, figures);
  count_reply_costs(options, woken, echo_link, figures);
  time_replies_beside_reconnects(options, folder / "reconnect", figures);

  for (std::size_t round = 0; round < options.rounds; ++round) {
    // Sealing is the phone's cost, not the road's: every box is sealed before the clock starts.
    std::string frames;
    for (std::size_t i = 0; i < options.moves; ++i) {
      frames += woken.move_frame();
    }
    figures.bare_per_second =
        std::max(figures.bare_per_second,
                 arrivals_per_second(count_link, counter.arrivals(), frames, options.moves));
    figures.road_per_second =
        std::max(figures.road_per_second,
                 arrivals_per_second(woken.link(), woken.arrivals(), frames, options.moves));
  }

  echo_link.close();
  count_link.close();
  return figures;
}

void print(const Options& options, const Figures& figures) {
  const double queue_p50 = percentile(figures.queue_micros, 0.50);
  const double queue_p99 = percentile(figures.queue_micros, 0.99);
  const double woken_p50 = percentile(figures.woken_micros, 0.50);
  const double woken_p99 = percentile(figures.woken_micros, 0.99);
  const double echo_p50 = percentile(figures.echo_micros, 0.50);
  const double echo_p99 = percentile(figures.echo_micros, 0.99);
  const auto ratio = [](double a, double b) { return b > 0 ? a / b : 0.0; };
  std::printf(
      "\nroad latency, one move at a time (%zu moves), p50 and p99 in us:\n"
      "  phone send -> event on the input queue:            %6.1f  %6.1f\n"
      "  phone send -> event taken by a woken input thread: %6.1f  %6.1f\n"
      "  bare Beast WebSocket echo round trip (same run):   %6.1f  %6.1f\n"
      "ratio on the queue / echo:  p50 %.2fx (target <= 1.0)  p99 %.2fx (target <= 1.5)\n"
      "ratio taken by the woken thread / echo:  p50 %.2fx  p99 %.2fx\n"
      "road throughput on one connection (%zu moves, best of %zu):  %.0f commands/s\n"
      "bare Beast WebSocket server reading and counting the same frames:  %.0f messages/s\n"
      "ratio road / bare:  %.0f%% (target >= 50%%, and >= 100000 commands/s)\n",
      figures.queue_micros.size(), queue_p50, queue_p99, woken_p50, woken_p99, echo_p50, echo_p99,
      ratio(queue_p50, echo_p50), ratio(queue_p99, echo_p99), ratio(woken_p50, echo_p50),
      ratio(woken_p99, echo_p99), options.moves, options.rounds, figures.road_per_second,
      figures.bare_per_second, 100 * ratio(figures.road_per_second, figures.bare_per_second));

  const double pong_p50 = percentile(figures.pong_micros, 0.50);
  const double pong_p99 = percentile(figures.pong_micros, 0.99);
  const double ping_echo_p50 = percentile(figures.ping_echo_micros, 0.50);
  const double ping_echo_p99 = percentile(figures.ping_echo_micros, 0.99);
  std::printf(
      "\nreply road, one ping at a time (%zu pings), p50 and p99 in us:\n"
      "  phone send ping -> pong read:                      %6.1f  %6.1f\n"
      "  bare Beast WebSocket echo round trip (same run):   %6.1f  %6.1f\n"
      "ratio pong / echo:  p50 %.2fx (target <= 1.0)  p99 %.2fx (target <= 1.5)\n",
      figures.pong_micros.size(), pong_p50, pong_p99, ping_echo_p50, ping_echo_p99,
      ratio(pong_p50, ping_echo_p50), ratio(pong_p99, ping_echo_p99));
  const auto syscalls = [](const Figures::PerRoundTrip& costs) {
    if (!costs.syscalls) {
      return std::string("n/a");
    }
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", *costs.syscalls);
    return std::string(text);
  };
  std::printf(
      "server threads per round trip (%zu each, blocks alternating), system calls, context "
      "switches and us on a CPU:\n"
      "  helper, ping -> pong:  %5s  %5.1f  %5.1f\n"
      "  bare Beast echo:       %5s  %5.1f  %5.1f\n",
      figures.counted_pings, syscalls(figures.pong_costs).c_str(),
      figures.pong_costs.context_switches, figures.pong_costs.cpu_micros,
      syscalls(figures.echo_costs).c_str(), figures.echo_costs.context_switches,
      figures.echo_costs.cpu_micros);

  const double paired_p50 = percentile(figures.beside_paired_micros, 0.50);
  const double paired_p99 = percentile(figures.beside_paired_micros, 0.99);
  const double unknown_p50 = percentile(figures.beside_unknown_micros, 0.50);
  const double unknown_p99 = percentile(figures.beside_unknown_micros, 0.99);
  std::printf(
      "\nreply road while another phone reconnects in a loop (%zu pings beside each, blocks "
      "alternating), p50 and p99 in us:\n"
      "  beside a paired phone reconnecting (%6llu visits):  %6.1f  %6.1f\n"
      "  beside an unknown phone reconnecting (%6llu visits): %6.1f  %6.1f\n"
      "ratio paired / unknown:  p50 %.2fx (target <= 1.2)  p99 %.2fx (target <= 1.5)\n",
      figures.beside_paired_micros.size(),
      static_cast<unsigned long long>(figures.paired_reconnects), paired_p50, paired_p99,
      static_cast<unsigned long long>(figures.unknown_reconnects), unknown_p50, unknown_p99,
      ratio(paired_p50, unknown_p50), ratio(paired_p99, unknown_p99));
}

}  // namespace
}  // namespace tavrinel::bench

int main(int argc, char** argv) {
  using namespace tavrinel::bench;
  const auto folder =
      std::filesystem::temp_directory_path() / ("road-bench-" + std::to_string(::getpid()));
  int status = 0;
  try {
    const Options options = read_options(argc, argv);
    std::filesystem::create_directories(folder);
    const Figures figures = run(options, folder);
    print(options, figures);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "road_bench: %s\n", error.what());
    status = 1;
  }
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
  return status;
}
