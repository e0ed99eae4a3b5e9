// Costs of posting input to a real X server (a private Xvfb): a key found in the keyboard's
// active group, a character typed through a keycode it borrows, a pointer move with the pointer
// read first, and a Command shortcut as this desktop presses it.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>

#include "platform/events/x11_event_poster.h"
#include "platform/pointer/x11_pointer_state.h"
#include "tests/e2e/xvfb.h"

namespace tavrinel {
namespace {

using platform::KeyboardEvent;

struct Server {
  std::unique_ptr<test::Xvfb> xvfb = test::Xvfb::start();
  std::unique_ptr<platform::EventPoster> poster;
  std::unique_ptr<platform::EventSource> source;
  std::unique_ptr<platform::PointerState> pointer;

  Server() {
    if (!xvfb) {
      return;
    }
    auto made = platform::make_x11_event_poster(xvfb->display());
    auto read = platform::make_x11_pointer_state(xvfb->display());
    if (made && read) {
      poster = std::move(made).value();
      source = poster->create_source(platform::EventSourceState::CombinedSession);
      pointer = std::move(read).value();
    }
  }
};

Server& server() {
  static Server instance;
  return instance;
}

bool ready(benchmark::State& state) {
  if (!server().source) {
    state.SkipWithError("no X server can be started here");
    return false;
  }
  return true;
}

// Key code 0 is "a": one key-down and key-up, each with the keymap and active group read.
void BM_X11PressKey(benchmark::State& state) {
  if (!ready(state)) {
    return;
  }
  for (auto _ : state) {
    server().source->post_keyboard(KeyboardEvent{0, true, {}, 0});
    server().source->post_keyboard(KeyboardEvent{0, false, {}, 0});
  }
}
BENCHMARK(BM_X11PressKey);

// Ten characters with no key on the US keymap: each borrows a keycode (or presses it again).
void BM_X11TypeBorrowed10(benchmark::State& state) {
  if (!ready(state)) {
    return;
  }
  const std::u16string text = u"\u0436\u0438\u0437\u043d\u044c\u043c\u043e\u0440\u0435\u0439";
  for (auto _ : state) {
    server().source->post_keyboard(KeyboardEvent{0, true, text, 0});
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_X11TypeBorrowed10);

// Command+C as Control+C: four key events through the chord.
void BM_X11CommandShortcut(benchmark::State& state) {
  if (!ready(state)) {
    return;
  }
  for (auto _ : state) {
    server().source->post_keyboard(KeyboardEvent{55, true, {}, 0});
    server().source->post_keyboard(KeyboardEvent{8, true, {}, 0});
    server().source->post_keyboard(KeyboardEvent{8, false, {}, 0});
    server().source->post_keyboard(KeyboardEvent{55, false, {}, 0});
  }
}
BENCHMARK(BM_X11CommandShortcut);

// What the injector does for one relative move: read the pointer, post the motion.
void BM_X11Move(benchmark::State& state) {
  if (!ready(state)) {
    return;
  }
  int step = 1;
  for (auto _ : state) {
    const platform::ScreenPoint at = server().pointer->mouse_location();
    platform::MouseEvent move;
    move.location = {at.x + step, 800 - at.y};
    server().source->post_mouse(move);
    step = -step;
  }
}
BENCHMARK(BM_X11Move);

}  // namespace
}  // namespace tavrinel

BENCHMARK_MAIN();
