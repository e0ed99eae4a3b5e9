// Costs of the catalogue and its neighbours: building the list from a source of applications
// (ids, lower-cased sorting, de-duplication, the cap), parsing a web address, drawing the generic
// icon, and one now-playing query answered by a fake script runner.

#include <benchmark/benchmark.h>

#include <cstdio>

#include "platform/app_icon/app_icon.h"
#include "platform/applications/fake_opener.h"
#include "src/apps.h"
#include "src/media.h"
#include "src/web_address.h"

namespace tavrinel {
namespace {

class ManyApplications final : public platform::ApplicationSource {
 public:
  explicit ManyApplications(int count) {
    for (int i = 0; i < count; ++i) {
      char name[32];
      std::snprintf(name, sizeof name, "%s %04d", i % 3 == 0 ? "Ébauche" : "app", count - i);
      found_.push_back({name, std::string("/usr/share/applications/") + name + ".desktop"});
    }
  }
  std::vector<platform::FoundApplication> applications() override { return found_; }

 private:
  std::vector<platform::FoundApplication> found_;
};

char* no_icon(const char*, std::int32_t) {
  return nullptr;
}
void no_release(char*) {}

// A scan that is never fresh: each list is built anew from the source.
void BM_BuildCatalogue(benchmark::State& state) {
  rt::ManualClock clock;
  Catalogue catalogue(std::make_shared<ManyApplications>(static_cast<int>(state.range(0))),
                      std::make_shared<platform::FakeOpener>(), IconDrawing{no_icon, no_release},
                      clock);
  for (auto _ : state) {
    benchmark::DoNotOptimize(catalogue.list_apps());
    clock.advance(std::chrono::seconds(30));
  }
}
BENCHMARK(BM_BuildCatalogue)->Arg(100)->Arg(500)->Arg(2000);

void BM_ParseWebAddress(benchmark::State& state) {
  const std::string address =
      "HTTPS://User:Pass@Example.COM:8443/a/b/../c/./d%2e?query=some thing#frag ment";
  for (auto _ : state) {
    benchmark::DoNotOptimize(parse_https_address(address));
  }
}
BENCHMARK(BM_ParseWebAddress);

void BM_ParseInternationalAddress(benchmark::State& state) {
  const std::string address = "https://bücher.example/straße";
  for (auto _ : state) {
    benchmark::DoNotOptimize(parse_https_address(address));
  }
}
BENCHMARK(BM_ParseInternationalAddress);

void BM_GenericIcon(benchmark::State& state) {
  for (auto _ : state) {
    char* icon = tavrinel_app_icon("/nonexistent/application.desktop", kAppIconSize);
    benchmark::DoNotOptimize(icon);
    tavrinel_free(icon);
  }
}
BENCHMARK(BM_GenericIcon)->Unit(benchmark::kMicrosecond);

// Answers the three scripts of a query without recording them.
class ThreeAnswers final : public platform::ScriptRunner {
 public:
  std::optional<std::string> run(std::string_view script) override {
    if (script == kNowPlayingScript) {
      return "35\nfalse\ntrue\ntrue\n";
    }
    return script == spotify_ ? "Song\nBand\npaused\n" : "Other\nGroup\nplaying\n";
  }

 private:
  const std::string spotify_ = player_script("Spotify");
};

void BM_QueryNowPlaying(benchmark::State& state) {
  ThreeAnswers runner;
  for (auto _ : state) {
    benchmark::DoNotOptimize(query_now_playing(runner));
  }
}
BENCHMARK(BM_QueryNowPlaying);

}  // namespace
}  // namespace tavrinel
BENCHMARK_MAIN();
