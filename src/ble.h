#pragma once

// The Bluetooth LE service: the one task that makes the helper a GATT peripheral for phones
// nearby. It waits until the user allows Bluetooth, makes the package's peripheral, adds the
// helper's GATT service once, advertises it while the user allows Bluetooth and the radio is
// on, publishes the status word into `AppState`, and serves the links of src/ble_link.h. The
// radio's power belongs to the system and is only read.

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "src/ble_link.h"
#include "src/runtime/channel.h"
#include "src/runtime/oneshot.h"
#include "src/runtime/task.h"
#include "src/runtime/wake_up.h"
#include "src/services.h"
#include "src/session.h"
#include "vendor/vesselink/src/peripheral/corebluetooth/mod.h"

namespace tavrinel {

// The service's limits and periods; the defaults are the helper's, tests shorten them.
struct BleTimings {
  // The longest wait for one operation of the package.
  std::chrono::milliseconds operation_limit{4000};
  // The period of the power check.
  std::chrono::milliseconds tick{2000};
  // The power wait at set-up: tries, and the pause after each one that fails.
  int power_tries = 25;
  std::chrono::milliseconds power_pause{200};
  // The pause after each notification, for the system's transmit queue.
  std::chrono::milliseconds notify_pause{12};
};

struct BleServiceOptions {
  // The package's host: the process's own (the system chosen at run time) when null.
  vesselink::Host* host = nullptr;
  BleTimings timings;
  BleSessionRunner run = run_session;
  BleLog log = stderr_ble_log();
};

// The peripheral GATT service: write, notify and info characteristics, in this order.
vesselink::GattService ble_gatt_service();

// The advertised local name: the first 20 characters (not bytes) of the computer name.
std::string ble_local_name(std::string_view computer_name);

namespace detail {
// Sees the end of an operation that with_ble_timeout started: a time-out cancels it, which is no
// fault; any other exception that ends it is reported as one that escaped its task.
void report_failed_operation(std::exception_ptr error);
}  // namespace detail

// Waits for the operation at most `limit` (the monotonic clock, which stands still while the
// computer sleeps). Nothing on expiry, after the line "[ble] {step} timed out"; the operation is
// then cancelled and dropped. An operation that is already complete wins over an expired limit,
// and one that ends with an exception counts as one that never completes (and is reported).
// The operation runs as a task of its own on the caller's strand and hands its result over a
// one-shot; the wait is one wake-up that the one-shot and an alarm at the limit poke, so an
// operation that completes in time cancels nothing. A caller whose other sources must not stand
// still meanwhile gives a wake-up that those sources poke too, and `meanwhile`, which runs before
// every wait on it.
template <class T>
rt::Task<std::optional<vesselink::VesselinkResult<T>>> with_ble_timeout(
    std::string step, rt::Task<vesselink::VesselinkResult<T>> operation,
    std::chrono::milliseconds limit, const BleLog& log, std::shared_ptr<rt::WakeUp> wake = nullptr,
    std::function<void()> meanwhile = {}) {
  using Result = vesselink::VesselinkResult<T>;
  auto [result_tx, result_rx] = rt::oneshot<Result>();
  if (!wake) {
    wake = std::make_shared<rt::WakeUp>();
  }
  result_rx.notify_on(wake);
  const boost::asio::any_io_executor executor = co_await boost::asio::this_coro::executor;
  // Held by the task's completion handler: the signal outlives the task it can cancel.
  const auto cancel = std::make_shared<boost::asio::cancellation_signal>();
  auto hand_over = [](rt::Task<Result> op, rt::OneshotSender<Result> into) -> rt::Task<void> {
    into.send(co_await std::move(op));
  };
  boost::asio::co_spawn(
      executor, hand_over(std::move(operation), std::move(result_tx)),
      boost::asio::bind_cancellation_slot(cancel->slot(), [cancel](std::exception_ptr error) {
        detail::report_failed_operation(error);
      }));

  const std::shared_ptr<SessionClock> clock = system_session_clock();
  const std::unique_ptr<SessionAlarm> alarm = clock->alarm(executor, wake);
  const auto deadline = clock->deadline_after(limit);
  alarm->set(deadline);
  for (;;) {
    if (std::optional<Result> result = result_rx.try_receive()) {
      co_return std::move(*result);
    }
    if (clock->now() >= deadline) {
      cancel->emit(boost::asio::cancellation_type::terminal);
      log("[ble] " + step + " timed out");
      co_return std::nullopt;
    }
    if (meanwhile) {
      meanwhile();
    }
    co_await wake->wait();
  }
}

// The task: given the session context and the receiving end of `BleControl`. It ends only when
// `BleControl` closes before the user allowed Bluetooth, when the peripheral cannot be made, or
// when the GATT service cannot be added.
rt::Task<void> run_ble_service(std::shared_ptr<const SessionContext> ctx,
                               rt::Receiver<bool> control, BleServiceOptions options = {});

// What start-up runs: the service on the process's own peripheral host (the system chosen at run
// time: BlueZ where an adapter answers), with the helper's limits, real sessions and standard
// error.
class SystemBleService final : public BleService {
 public:
  rt::Task<void> run_ble_service(std::shared_ptr<const SessionContext> ctx,
                                 rt::Receiver<bool> control) override;
};

}  // namespace tavrinel
