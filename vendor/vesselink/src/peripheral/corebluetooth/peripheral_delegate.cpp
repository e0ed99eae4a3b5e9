/*
 * Receives the system's callbacks and passes them on in two ways: as events on the application's
 * queue, and as confirmations to waiters parked in the shared state. A waiter is taken out of its
 * slot under that slot's mutex and answered after the lock is released. Reads and writes go
 * further: the event carries a one-shot responder, and the callback blocks until the application
 * uses or drops it, then answers the system. Each callback body runs inside a guard that ends the
 * process on an exception.
 */
#include "vendor/vesselink/src/peripheral/corebluetooth/peripheral_delegate.h"

#include <chrono>
#include <cstdlib>
#include <exception>

#include "src/runtime/panic.h"

namespace vesselink {

namespace rt = tavrinel::rt;

namespace {

// A fault inside a delegate call cannot be handed back to the system: once the crash log has it,
// the process ends.
template <class Body>
void fatal_guard(Body&& body) {
  try {
    // Whatever the body throws is caught, not just standard exceptions. The report must come
    // before the abort, which runs no destructors or exit handlers.
    body();
  } catch (...) {
    tavrinel::report_escaped_exception(std::current_exception());
    std::abort();
  }
}

Confirmation confirmation_of(const std::optional<cb::NsError>& error) {
  // Only the description text survives as the error; no error at all becomes an empty, successful
  // confirmation.
  if (error) {
    return tavrinel::make_error(error->localized_description);
  }
  return {};
}

// Sends the confirmation to whoever waits in the slot; with nobody there (or a waiter that has
// stopped waiting) it is dropped.
void confirm(std::mutex& mutex, std::optional<ConfirmationSender>& slot,
             Confirmation confirmation) {
  std::optional<ConfirmationSender> waiter;
  {
    std::lock_guard lock(mutex);
    // Swapping with an empty optional leaves the slot truly empty. Moving out of it would leave it
    // engaged with a spent sender, and the next confirmation would take that for a waiter.
    waiter.swap(slot);
  }
  if (waiter) {
    waiter->send(std::move(confirmation));
  }
}

GattRequest gatt_request(const cb::Central& central, const cb::Service& service,
                         const cb::Characteristic& characteristic) {
  // Copies the identifiers out as plain values, so the event can sit in the queue without keeping
  // the system's objects alive.
  return GattRequest{central.identifier_string(), cbuuid_to_uuid(*service.uuid()),
                     cbuuid_to_uuid(*characteristic.uuid())};
}

AttResult answered_write(rt::OneshotReceiver<AttResult>& answer) {
  auto [status, result] = answer.receive_blocking(std::chrono::milliseconds::max());
  // Without a value the responder was dropped unanswered, and the result must not be read.
  return status == rt::OneshotStatus::Value ? *result : AttResult::InvalidHandle;
}

// Whether each request of a write continues where the one before it ended, on the same
// characteristic for the same central: only then are they one long value.
bool one_contiguous_write(const std::vector<std::shared_ptr<cb::AttRequest>>& requests) {
  // Starts at the second request, so a single one always passes. After 20 bytes at offset 0 the
  // next must start at 20; a start at 18 or 22 fails.
  for (std::size_t i = 1; i < requests.size(); ++i) {
    const auto& before = *requests[i - 1];
    const auto& request = *requests[i];
    // A request without a value counts as zero bytes, so the next one must start at the same
    // offset.
    const std::uint64_t length = before.value() ? before.value()->size() : 0;
    if (request.characteristic() != before.characteristic() ||
        request.central() != before.central() || request.offset() != before.offset() + length) {
      return false;
    }
  }
  return true;
}

}  // namespace

bool push_event(PeripheralManagerDelegate& delegate, BleEvent event) {
  // Works on a copy of the sender and blocks the calling thread until the send is settled. False
  // means the event was not delivered: reads and writes then answer the central with an error,
  // while the other callbacks owe no answer and ignore it.
  auto events = delegate.state().events;
  return events.send_blocking(std::move(event));
}

void PeripheralManagerDelegate::did_update_state(cb::PeripheralManager& manager) {
  fatal_guard([&] {
    // Every state other than PoweredOn is reported as not powered, without telling them apart.
    push_event(*this,
               BleEvent{BleEvent::StateUpdate{manager.state() == cb::ManagerState::PoweredOn}});
  });
}

void PeripheralManagerDelegate::did_start_advertising(cb::PeripheralManager&,
                                                      const std::optional<cb::NsError>& error) {
  fatal_guard([&] {
    // The callback names no particular start, so one slot serves them all and holds at most one
    // waiter at a time.
    confirm(state_.advertising_mutex, state_.advertising_waiter, confirmation_of(error));
  });
}

void PeripheralManagerDelegate::did_add_service(cb::PeripheralManager&,
                                                const std::shared_ptr<cb::Service>& service,
                                                const std::optional<cb::NsError>& error) {
  fatal_guard([&] {
    // Waiters are keyed by the service's UUID, so adds of different services can wait at the same
    // time and each gets its own outcome.
    const Uuid uuid = cbuuid_to_uuid(*service->uuid());
    std::optional<ConfirmationSender> waiter;
    {
      std::lock_guard lock(state_.service_mutex);
      if (auto found = state_.service_waiters.find(uuid); found != state_.service_waiters.end()) {
        // The sender is moved out before the erase, which destroys the map entry. An outcome for a
        // UUID nobody waits on is dropped.
        waiter.emplace(std::move(found->second));
        state_.service_waiters.erase(found);
      }
    }
    if (waiter) {
      waiter->send(confirmation_of(error));
    }
  });
}

void PeripheralManagerDelegate::ready_to_update_subscribers(cb::PeripheralManager&) {
  // The confirmation is always a success, since the callback carries no error. It says only that
  // there is room again; no value is sent from here.
  fatal_guard([&] { confirm(state_.ready_mutex, state_.ready_waiter, {}); });
}

void PeripheralManagerDelegate::did_stop_advertising(cb::PeripheralManager&) {
  // Only an event is pushed; a waiter in the advertising slot is left alone, as this callback
  // confirms no start.
  fatal_guard([&] { push_event(*this, BleEvent{BleEvent::AdvertisingStopped{}}); });
}

void PeripheralManagerDelegate::subscription(
    const std::shared_ptr<const cb::Central>& central,
    const std::shared_ptr<cb::Characteristic>& characteristic, bool subscribed) {
  fatal_guard([&] {
    // The event needs the service's UUID, so a characteristic without a service yields none.
    // Nothing has to be answered here, unlike for a read, so returning is enough.
    const auto service = characteristic->service();
    if (!service) {
      return;
    }
    push_event(*this, BleEvent{BleEvent::SubscriptionUpdate{
                          gatt_request(*central, *service, *characteristic), subscribed}});
  });
}

void PeripheralManagerDelegate::did_subscribe(
    cb::PeripheralManager&, const std::shared_ptr<const cb::Central>& central,
    const std::shared_ptr<cb::Characteristic>& characteristic) {
  subscription(central, characteristic, true);
}

void PeripheralManagerDelegate::did_unsubscribe(
    cb::PeripheralManager&, const std::shared_ptr<const cb::Central>& central,
    const std::shared_ptr<cb::Characteristic>& characteristic) {
  subscription(central, characteristic, false);
}

void PeripheralManagerDelegate::did_receive_read(cb::PeripheralManager& manager,
                                                 const std::shared_ptr<cb::AttRequest>& request) {
  fatal_guard([&] {
    const auto service = request->characteristic()->service();
    if (!service) {
      // The attribute is gone: answered at once, never left waiting.
      manager.respond(request, att_code(AttResult::InvalidHandle));
      return;
    }
    auto [responder, answer] = rt::oneshot<ReadResponse>();
    BleEvent event{BleEvent::ReadRequest{
        gatt_request(*request->central(), *service, *request->characteristic()), request->offset(),
        std::move(responder)}};
    if (!push_event(*this, std::move(event))) {
      manager.respond(request, att_code(AttResult::UnlikelyError));
      return;
    }
    // No time limit: the queue stays blocked until the application answers.
    auto [status, response] = answer.receive_blocking(std::chrono::milliseconds::max());
    // Stands when the responder is dropped unanswered; the request's value is then left as it was.
    std::uint8_t code = att_code(AttResult::InvalidHandle);
    if (status == rt::OneshotStatus::Value) {
      // The value has to be in the request before `respond`, which is given only the request and a
      // code. It is set even when the application's result is an error.
      request->set_value(std::move(response->value));
      code = att_code(response->result);
    }
    manager.respond(request, code);
  });
}

void PeripheralManagerDelegate::did_receive_writes(
    cb::PeripheralManager& manager, const std::vector<std::shared_ptr<cb::AttRequest>>& requests) {
  fatal_guard([&] {
    if (requests.empty()) {
      return;
    }
    // One callback is one write, answered once through its first request.
    const auto& first = requests.front();
    // All requests are checked before any event is made, so a write is refused as a whole and the
    // application never sees part of it.
    for (const auto& request : requests) {
      if (!request->characteristic()->service()) {
        manager.respond(first, att_code(AttResult::InvalidHandle));
        return;
      }
    }
    if (!one_contiguous_write(requests)) {
      manager.respond(first, att_code(AttResult::InvalidOffset));
      return;
    }
    // The check above makes plain joining correct: 20 bytes at offset 0 and 5 at offset 20 become
    // one event with 25 bytes at offset 0.
    Bytes value;
    for (const auto& request : requests) {
      if (request->value()) {
        value.insert(value.end(), request->value()->begin(), request->value()->end());
      }
    }
    const auto service = first->characteristic()->service();
    auto [responder, answer] = rt::oneshot<AttResult>();
    BleEvent event{
        BleEvent::WriteRequest{gatt_request(*first->central(), *service, *first->characteristic()),
                               std::move(value), first->offset(), std::move(responder)}};
    if (!push_event(*this, std::move(event))) {
      manager.respond(first, att_code(AttResult::UnlikelyError));
      return;
    }
    // Blocks without a limit until the application answers, so the central learns the
    // application's own result and not merely that the write arrived.
    manager.respond(first, att_code(answered_write(answer)));
  });
}

}  // namespace vesselink
