/*
 * Looks both states up on every call and passes set_wifi the plain pointers they give.
 */
#include "src/wifi_switch.h"

#include "src/discovery.h"
#include "src/pairing.h"

namespace tavrinel {

void switch_wifi(const platform::Shell& app, bool enabled) {
  auto state = app.try_state<AppState>();
  auto discovery = app.try_state<Discovery>();
  set_wifi(state.get(), discovery.get(), enabled);
}

}  // namespace tavrinel
