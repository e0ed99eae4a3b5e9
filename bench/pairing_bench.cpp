// How long the pairing state holds its lock for the common operations, the device-file save
// (which runs under the lock, flushed to disk) among them.

#include "src/device_file.h"
#include "src/pairing.h"

#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <filesystem>

namespace tavrinel {
namespace {

class TempFolder {
 public:
  TempFolder() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "tavrinel-bench-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data()) != nullptr ? pattern : std::string();
  }
  ~TempFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

std::vector<Device> phones(int count) {
  std::vector<Device> devices;
  for (int i = 0; i < count; ++i) {
    devices.push_back({random_hex(kDeviceIdBytes), "Phone " + std::to_string(i),
                       "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=", 1700000000});
  }
  return devices;
}

void BM_SwitchRead(benchmark::State& state) {
  AppState app(std::filesystem::path("/nonexistent/devices.v2.json"), phones(5));
  for (auto _ : state) {
    benchmark::DoNotOptimize(app.enabled());
  }
}
BENCHMARK(BM_SwitchRead);

void BM_StatusView(benchmark::State& state) {
  AppState app(std::filesystem::path("/nonexistent/devices.v2.json"),
               phones(static_cast<int>(state.range(0))));
  for (auto _ : state) {
    benchmark::DoNotOptimize(app.status());
  }
}
BENCHMARK(BM_StatusView)->Arg(5)->Arg(50);

void BM_SaveDevices(benchmark::State& state) {
  TempFolder folder;
  const auto devices = phones(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    save_devices(folder.path() / kDeviceFileName, devices);
  }
}
BENCHMARK(BM_SaveDevices)->Arg(5)->Arg(50)->Unit(benchmark::kMicrosecond);

void BM_LoadDevices(benchmark::State& state) {
  TempFolder folder;
  save_devices(folder.path() / kDeviceFileName, phones(static_cast<int>(state.range(0))));
  for (auto _ : state) {
    benchmark::DoNotOptimize(load_devices(folder.path()));
  }
}
BENCHMARK(BM_LoadDevices)->Arg(5)->Arg(50)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace tavrinel

BENCHMARK_MAIN();
