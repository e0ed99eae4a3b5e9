// What one `status` call costs the page's once-a-second poll: the record built from the pairing
// state (with n paired phones, half of them connected, and two requests) and written as the
// reply, through the router as the page calls it.

#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "platform/shell/fake_shell.h"
#include "src/commands.h"
#include "src/pairing.h"
#include "src/startup.h"
#include "src/updates.h"

namespace tavrinel {
namespace {

// The state a status call reads, rebuilt for each benchmark size. The router reaches it through
// what the shell manages and through the status sources in services.
struct World {
  explicit World(int phones) {
    std::vector<Device> devices;
    for (int i = 0; i < phones; ++i) {
      char id[17];
      // Sixteen hex digits and the terminator fill the 17 bytes exactly; phone 10 becomes
      // "000000000000000a".
      std::snprintf(id, sizeof id, "%016x", i);
      devices.push_back({id, "Phone number " + std::to_string(i), "pk", 1'700'000'000});
    }
    shell = std::make_shared<platform::FakeShell>();
    // The save callback only reports success, so state changes during setup do not depend on the
    // device file's path being writable.
    state = std::make_shared<AppState>("/nonexistent/devices.json", devices,
                                       AppStateOptions{.clock = nullptr,
                                                       .random = {},
                                                       .save = [](auto&&, auto) { return true; },
                                                       .save_retry = {}});
    // Steps by two to connect the even-numbered phones: 0 and 2 of 4, 16 of 32, and none when
    // there are no phones.
    for (int i = 0; i < phones; i += 2) {
      state->set_connection(devices[static_cast<std::size_t>(i)].id, kTransportWifi,
                            state->new_link_token());
    }
    state->add_pending("Pixel");
    state->add_pending("Tablet");
    shell->manage(state);
    shell->manage(std::make_shared<ServerInfo>(ServerInfo{"Studio", "10.0.0.5", kListenPort}));
    shell->manage(std::make_shared<Updates>());
    // Fixed answers keep the reply independent of the machine's network and permissions; only the
    // wall clock is read for real.
    services.status = StatusSources{
        .lan_ipv4 = [] { return std::string("192.168.1.20"); },
        .interfaces =
            [] {
              return std::vector<platform::InterfaceEntry>({{"wlan0", {192, 168, 1, 20}}});
            },
        .input_allowed = [] { return true; },
        .wall_now = [] { return std::chrono::system_clock::now(); },
    };
  }
  std::shared_ptr<platform::FakeShell> shell;
  std::shared_ptr<AppState> state;
  RouterServices services;
};

void BM_StatusCommand(benchmark::State& bench) {
  World world(static_cast<int>(bench.range(0)));
  std::size_t bytes = 0;
  for (auto _ : bench) {
    // Built anew in each round, so the figure includes making the invocation. The reply callback
    // writes to bytes by reference, which must therefore outlive the loop.
    platform::Invocation call{.app = world.shell,
                              .command = "status",
                              .args_json = "{}",
                              .window = "main",
                              .reply = [&](bool, std::string text) { bytes = text.size(); }};
    handle_invoke(call, world.services);
  }
  // Holds the size of the last reply, not a sum over the rounds, so it shows how the record grows
  // with the number of phones.
  bench.counters["reply_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_StatusCommand)->Arg(0)->Arg(4)->Arg(32);

}  // namespace
}  // namespace tavrinel
BENCHMARK_MAIN();
