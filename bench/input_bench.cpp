// Costs of the input road outside the system: translating commands, looking up key codes, and
// the injector's work for a typed text (posted to the recorder, pauses not slept).

#include <benchmark/benchmark.h>

#include "platform/events/event_recorder.h"
#include "platform/keyboard_layout/keyboard_layout.h"
#include "platform/main_thread/fake_main_thread.h"
#include "platform/pointer/fake_pointer_state.h"
#include "src/input.h"
#include "src/input_command.h"
#include "src/input_key_code.h"

namespace tavrinel {
namespace {

std::string long_text() {
  std::string text;
  for (int i = 0; i < 500; ++i) {
    text += "ab\u00e9\U0001F600";
  }
  return text + "tail";
}

void BM_TranslateMove(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(to_input_event(Command{Command::Move{3.5, -2.25}}, false));
  }
}
BENCHMARK(BM_TranslateMove);

void BM_TranslateKeyWithModifiers(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(to_input_event(Command{Command::Key{"c", {"cmd", "shift"}}}, false));
  }
}
BENCHMARK(BM_TranslateKeyWithModifiers);

void BM_TranslateText2000(benchmark::State& state) {
  const std::string text = long_text();
  for (auto _ : state) {
    benchmark::DoNotOptimize(to_input_event(Command{Command::Text{text}}, false));
  }
}
BENCHMARK(BM_TranslateText2000);

void BM_KeyCodeLookup(benchmark::State& state) {
  platform::UsKeyboardLayoutSource layouts;
  for (auto _ : state) {
    benchmark::DoNotOptimize(key_code_for_character(layouts, U'z'));
  }
}
BENCHMARK(BM_KeyCodeLookup);

void BM_TypeText2000(benchmark::State& state) {
  auto recorder = std::make_shared<platform::EventRecorder>();
  InputPlatform platform;
  platform.events = recorder;
  platform.pointer = std::make_shared<platform::FakePointerState>();
  platform.layouts = std::make_shared<platform::UsKeyboardLayoutSource>();
  platform.main_thread = std::make_shared<platform::FakeMainThread>();
  platform.sleep = [](std::chrono::milliseconds) {};
  std::unique_ptr<Injector> injector = Injector::create(platform);
  const InputEvent text = *to_input_event(Command{Command::Text{long_text()}}, false);
  for (auto _ : state) {
    benchmark::DoNotOptimize(apply_input_event(*injector, text).ok());
    state.PauseTiming();
    recorder->clear();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_TypeText2000);

}  // namespace
}  // namespace tavrinel

BENCHMARK_MAIN();
