// The whole road of one command over loopback WebSocket: a paired phone seals a "move", sends it
// over its WebSocket connection, the listener's reader queues the text, the real session opens
// the box and puts the event on the input queue, where a thread standing in for the input thread
// takes it. Measured beside bare Beast WebSocket servers in the same run, on the same machine
// with the same client: the floor any WebSocket road stands on.
//
//   road_bench [--latency-moves N] [--moves N] [--rounds N]
//
// Latency: phone send -> event on the input queue, one move at a time, beside the round trip of
// a message of the same size to a bare echo server (samples taken in turns, so that all see the
// same noise). Two roads are timed: one whose queue a watcher looks at without ever sleeping,
// which sees the event as it lands on the queue; and one whose watcher sleeps until the queue
// wakes it, as the input thread does, which adds that thread's wake-up.
// Throughput: N moves sealed and framed beforehand, written back to back on one connection, until
// the last is taken off the input queue; beside the same frames written to a bare server that
// only reads and counts them. The best of the rounds is kept for each.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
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

struct Options {
  std::size_t latency_moves = 5000;
  std::size_t moves = 100'000;
  std::size_t rounds = 3;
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
    } else {
      throw std::invalid_argument("unknown option " + std::string(name));
    }
  }
  return options;
}

// An envelope as long as that of a boxed move (its plaintext and the 16-byte tag, in base64).
std::string envelope_like_a_move() {
  const std::size_t sealed = kMove.size() + kBoxTagBytes;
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

  FramePhone& link() { return *link_; }
  Arrivals& arrivals() { return road_.arrivals(); }

 private:
  std::shared_ptr<AppState> state_;
  HelperRoad road_;
  test::TestPhone phone_;
  std::unique_ptr<FramePhone> link_;
};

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
    const std::string echo_frame = client_text_frame(envelope_like_a_move());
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
