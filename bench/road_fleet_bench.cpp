// Many phones at once on the WebSocket road. The helper's side runs in a child process (this
// program again, with --serve), so that its peak memory and its idle CPU time are its own: a run
// time, the loopback listener with the real transport and sessions, the paired phones loaded
// from a device file written here, and a thread that drains the input queue and checks every
// phone's moves arrive complete and in order.
//
//   road_fleet_bench [--phones N] [--moves N]
//
// Every phone is paired, connects on its own connection and says hello; then all of them write
// their moves (sealed and framed beforehand) at the same time, each from a thread of its own.
// Move k of phone i is dx = i + 1, dy = k + 1, so the watcher tells the phones apart and sees
// any loss or reordering. Prints the commands per second from the first write to the last event
// at the input queue, what was lost or out of order, the child's peak and current resident
// memory, and the CPU time it used in the 2 s after the last move, as % of one core.
//
// The child speaks to the parent one line at a time on its standard output:
//   listening <port> <helper public key, base64>
//   done <events> <out of order> <phones incomplete> <last arrival, steady clock ns>
// and ends when its standard input closes.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <latch>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "bench/road_support.h"
#include "src/base64.h"
#include "src/device_file.h"

extern char** environ;

namespace tavrinel::bench {
namespace {

using Seconds = std::chrono::duration<double>;

struct Options {
  std::size_t phones = 64;
  std::size_t moves = 1000;
  std::string serve;  // the folder of the device file, in the child
};

Options read_options(int argc, char** argv) {
  Options options;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view name = argv[i];
    const std::string value = argv[i + 1];
    if (name == "--phones") {
      options.phones = std::stoul(value);
    } else if (name == "--moves") {
      options.moves = std::stoul(value);
    } else if (name == "--serve") {
      options.serve = value;
    } else {
      throw std::invalid_argument("unknown option " + std::string(name));
    }
  }
  if (options.phones == 0 || options.moves == 0) {
    throw std::invalid_argument("--phones and --moves must be at least 1");
  }
  return options;
}

std::string device_id(std::size_t phone) {
  char id[17];
  std::snprintf(id, sizeof id, "%016zx", phone + 1);
  return id;
}

// Checks the moves of every phone, on the watcher thread.
class OrderCheck {
 public:
  explicit OrderCheck(std::size_t phones) : next_(phones, 1) {}

  void see(const InputEvent& event) {
    const auto* move = std::get_if<InputEvent::Move>(&event.value);
    if (move == nullptr || move->dx < 1 || static_cast<std::size_t>(move->dx) > next_.size()) {
      ++out_of_order_;
      return;
    }
    auto& next = next_[static_cast<std::size_t>(move->dx) - 1];
    if (move->dy != next) {
      ++out_of_order_;
    }
    next = move->dy + 1;
  }

  std::uint64_t out_of_order() const { return out_of_order_; }
  std::size_t incomplete(std::size_t moves) const {
    std::size_t phones = 0;
    for (const auto next : next_) {
      phones += static_cast<std::size_t>(next) != moves + 1 ? 1 : 0;
    }
    return phones;
  }

 private:
  std::vector<std::int64_t> next_;
  std::uint64_t out_of_order_ = 0;
};

// The helper's side, in the child.
int serve(const Options& options) {
  const std::filesystem::path folder = options.serve;
  auto state = std::make_shared<AppState>(folder / kDeviceFileName, load_devices(folder));
  OrderCheck check(options.phones);
  const std::uint64_t expected = options.phones * options.moves;
  std::optional<Clock::time_point> last;
  {
    HelperRoad road(state, [&check](const InputEvent& event) { check.see(event); });
    std::printf("listening %u %s\n", road.port(), base64_encode(road.helper_public()).c_str());
    std::fflush(stdout);
    last = road.arrivals().wait_for(expected, std::chrono::seconds(120));
    std::printf(
        "done %llu %llu %zu %lld\n", static_cast<unsigned long long>(road.arrivals().count()),
        static_cast<unsigned long long>(check.out_of_order()), check.incomplete(options.moves),
        static_cast<long long>(last ? last->time_since_epoch().count() : 0));
    std::fflush(stdout);
    // Idle with every connection open until the parent has measured and lets go.
    std::string rest;
    std::getline(std::cin, rest);
  }
  return last ? 0 : 1;
}

// The child process with its standard input and output piped to this one.
class Child {
 public:
  Child(const char* program, const std::vector<std::string>& arguments) {
    int input[2];
    int output[2];
    if (::pipe(input) != 0 || ::pipe(output) != 0) {
      throw std::runtime_error("cannot make pipes");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, input[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, input[1]);
    posix_spawn_file_actions_addclose(&actions, output[0]);
    std::vector<char*> argv{const_cast<char*>(program)};
    for (const auto& argument : arguments) {
      argv.push_back(const_cast<char*>(argument.c_str()));
    }
    argv.push_back(nullptr);
    const int failed =
        posix_spawn(&pid_, "/proc/self/exe", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(input[0]);
    ::close(output[1]);
    if (failed != 0) {
      ::close(input[1]);
      ::close(output[0]);
      throw std::runtime_error("cannot start the helper's side");
    }
    to_child_ = input[1];
    from_child_ = ::fdopen(output[0], "r");
  }

  ~Child() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
    }
    if (to_child_ >= 0) {
      ::close(to_child_);
    }
    if (from_child_ != nullptr) {
      std::fclose(from_child_);
    }
    if (pid_ > 0) {
      ::waitpid(pid_, nullptr, 0);
    }
  }

  pid_t pid() const { return pid_; }

  // The next line the child writes that starts with `word`, the words after it; throws once its
  // output has ended.
  std::istringstream line(std::string_view word) {
    char buffer[512];
    for (;;) {
      if (std::fgets(buffer, sizeof buffer, from_child_) == nullptr) {
        throw std::runtime_error("the helper's side ended early");
      }
      std::istringstream words(buffer);
      std::string first;
      if (words >> first && first == word) {
        return words;
      }
    }
  }

  // Closes the child's standard input, which ends it; its exit status.
  int finish() {
    ::close(to_child_);
    to_child_ = -1;
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
  }

 private:
  pid_t pid_ = -1;
  int to_child_ = -1;
  std::FILE* from_child_ = nullptr;
};

// A value in kB from /proc/<pid>/status ("VmHWM", "VmRSS").
long status_kb(pid_t pid, std::string_view field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':') {
      return std::stol(line.substr(field.size() + 1));
    }
  }
  return -1;
}

// utime + stime of the process, in seconds.
double cpu_seconds(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The fields after the command name, which is in parentheses and may hold spaces.
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  unsigned long long utime = 0;
  unsigned long long stime = 0;
  for (int index = 3; fields >> field; ++index) {
    if (index == 14) {
      utime = std::stoull(field);
    } else if (index == 15) {
      stime = std::stoull(field);
      break;
    }
  }
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// The phones' side, in the parent.
int drive(const Options& options, const char* program) {
  const auto folder =
      std::filesystem::temp_directory_path() / ("road-fleet-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  struct RemoveFolder {
    std::filesystem::path path;
    ~RemoveFolder() {
      std::error_code ignored;
      std::filesystem::remove_all(path, ignored);
    }
  } remove_folder{folder};

  std::vector<test::TestPhone> phones;
  std::vector<Device> devices;
  phones.reserve(options.phones);
  for (std::size_t i = 0; i < options.phones; ++i) {
    phones.emplace_back("Fleet phone " + std::to_string(i + 1));
    devices.push_back({device_id(i), phones.back().name(), phones.back().public_key_text(), 0});
  }
  save_devices(folder / kDeviceFileName, devices);

  Child child(program, {"--serve", folder.string(), "--phones", std::to_string(options.phones),
                        "--moves", std::to_string(options.moves)});
  auto listening = child.line("listening");
  unsigned port = 0;
  std::string helper_key;
  listening >> port >> helper_key;
  const auto helper_public = decode_key32(helper_key);
  if (!helper_public) {
    throw std::runtime_error("the helper's side did not start");
  }

  std::vector<std::unique_ptr<FramePhone>> links;
  std::vector<std::string> frames(options.phones);
  for (std::size_t i = 0; i < options.phones; ++i) {
    phones[i].set_paired(device_id(i), *helper_public);
    links.push_back(std::make_unique<FramePhone>(static_cast<std::uint16_t>(port)));
    start_session(phones[i], *links[i]);
    // Sealing is the phones' cost, not the road's: every box is sealed before the clock starts.
    for (std::size_t k = 0; k < options.moves; ++k) {
      const nlohmann::json move{{"t", "move"}, {"dx", i + 1}, {"dy", k + 1}};
      frames[i] += client_text_frame(phones[i].command(move));
    }
  }
  const long settled_kb = status_kb(child.pid(), "VmRSS");

  std::latch go(static_cast<std::ptrdiff_t>(options.phones) + 1);
  std::vector<std::thread> writers;
  for (std::size_t i = 0; i < options.phones; ++i) {
    writers.emplace_back([&, i] {
      go.arrive_and_wait();
      links[i]->write(frames[i]);
    });
  }
  const auto start = Clock::now();
  go.arrive_and_wait();
  for (auto& writer : writers) {
    writer.join();
  }

  auto done = child.line("done");
  std::uint64_t events = 0;
  std::uint64_t out_of_order = 0;
  std::size_t incomplete = 0;
  long long last_ns = 0;
  done >> events >> out_of_order >> incomplete >> last_ns;
  const double cpu_before = cpu_seconds(child.pid());
  const auto idle_start = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const double idle_cpu = cpu_seconds(child.pid()) - cpu_before;
  const double idle_seconds = Seconds(Clock::now() - idle_start).count();
  const long peak_kb = status_kb(child.pid(), "VmHWM");
  const long rss_kb = status_kb(child.pid(), "VmRSS");

  for (auto& link : links) {
    link->close();
  }
  const int child_status = child.finish();

  const std::uint64_t expected = options.phones * options.moves;
  const Clock::time_point last{Clock::duration(last_ns)};
  const double seconds = Seconds(last - start).count();
  std::printf(
      "\n%zu phones, %zu moves each, sent at once:  %.0f commands/s  (%llu of %llu events in "
      "%.3f s)\n"
      "lost or out of order:  %llu events out of order, %zu phones incomplete\n"
      "helper side memory:  peak %.1f MiB  (%.1f MiB with every phone connected before the "
      "moves, %.1f MiB after)\n"
      "helper side idle CPU over %.1f s after the last move, phones still connected:  %.2f%% of "
      "one core (utime + stime, counted in %.0f ms ticks)\n",
      options.phones, options.moves,
      last_ns != 0 && seconds > 0 ? static_cast<double>(events) / seconds : 0.0,
      static_cast<unsigned long long>(events), static_cast<unsigned long long>(expected),
      last_ns != 0 ? seconds : 0.0, static_cast<unsigned long long>(out_of_order), incomplete,
      static_cast<double>(peak_kb) / 1024, static_cast<double>(settled_kb) / 1024,
      static_cast<double>(rss_kb) / 1024, idle_seconds, 100 * idle_cpu / idle_seconds,
      1000.0 / static_cast<double>(::sysconf(_SC_CLK_TCK)));
  const bool sound =
      events == expected && out_of_order == 0 && incomplete == 0 && child_status == 0;
  if (!sound) {
    std::fprintf(stderr, "road_fleet_bench: moves were lost or reordered\n");
  }
  return sound ? 0 : 1;
}

}  // namespace
}  // namespace tavrinel::bench

int main(int argc, char** argv) {
  using namespace tavrinel::bench;
  try {
    const Options options = read_options(argc, argv);
    return options.serve.empty() ? drive(options, argv[0]) : serve(options);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "road_fleet_bench: %s\n", error.what());
    return 1;
  }
}
