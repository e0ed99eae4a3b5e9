#include "src/stand_ins.h"

#include <iostream>
#include <mutex>
#include <string_view>

#include "src/pairing.h"
#include "src/session.h"

namespace tavrinel {
namespace {

// One line per stand-in, the first time it is used.
void say_simulated(std::once_flag& once, std::string_view what) {
  std::call_once(once, [what] { std::cerr << "simulated: " << what << " is not built yet\n"; });
}

constexpr std::string_view kNotBuilt = "not built yet";

class BleStandIn final : public BleService {
 public:
  // As a service that cannot start Bluetooth LE at all: one line, status "unavailable", end.
  rt::Task<void> run_ble_service(std::shared_ptr<const SessionContext> ctx,
                                 rt::Receiver<bool>) override {
    say_simulated(once_, "Bluetooth LE");
    ctx->app_state->set_ble_status(BleStatus::kUnavailable);
    std::cerr << "bluetooth unavailable: Bluetooth LE " << kNotBuilt << '\n';
    co_return;
  }

 private:
  std::once_flag once_;
};

}  // namespace

std::shared_ptr<BleService> ble_stand_in() {
  return std::make_shared<BleStandIn>();
}

}  // namespace tavrinel
