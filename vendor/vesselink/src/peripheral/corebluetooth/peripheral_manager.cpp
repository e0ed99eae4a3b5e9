/*
 * Runs the package's Bluetooth peripheral role on one detached thread, which takes requests from a
 * queue and turns them into calls on the system's peripheral manager. start_manager_thread hands
 * the queue ends to that thread, whose loop builds the manager, delegate and dispatch queue and
 * passes requests to handle one by one. Where the system confirms later, the thread puts a oneshot
 * sender into the delegate's shared state, makes the call, then blocks on the receiver until a
 * deadline. That order matters, because the confirmation arrives on another thread.
 */
#include "vendor/vesselink/src/peripheral/corebluetooth/peripheral_manager.h"

#include <pthread.h>

#include <algorithm>
#include <exception>
#include <utility>

#include "src/runtime/panic.h"

namespace vesselink {

namespace rt = tavrinel::rt;

namespace {

constexpr std::size_t kThreadStack = 2 * 1024 * 1024;

// Failures made here (busy, timed out, channel closed) get the same kind as errors from the
// system, so a caller tells them apart only by the message.
VesselinkError core_bluetooth_error(std::string message) {
  return VesselinkError::make(std::move(message), VesselinkErrorKind::CoreBluetooth);
}

// Puts a fresh waiter into a slot (dropping one left there) and returns its receiving end.
template <class Slot>
rt::OneshotReceiver<Confirmation> put_waiter(std::mutex& mutex, Slot& slot) {
  auto [sender, receiver] = rt::oneshot<Confirmation>();
  std::lock_guard lock(mutex);
  slot = std::move(sender);
  return std::move(receiver);
}

// Waits for the confirmation, then clears the slot, so a confirmation arriving after the limit
// finds no waiter and is dropped.
template <class Clear>
VesselinkResult<void> await_confirmation(rt::OneshotReceiver<Confirmation>& receiver,
                                         std::chrono::steady_clock::time_point deadline,
                                         Clear clear_slot) {
  // A deadline already past gives a negative span, which the max below turns into a wait of zero:
  // 3 ms late means -3, then 0.
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  auto [status, confirmation] = receiver.receive_blocking(std::max(left, decltype(left)::zero()));
  if (status == rt::OneshotStatus::TimedOut) {
    // One may have come between the limit and now: it still counts.
    if (auto late = receiver.try_receive()) {
      status = rt::OneshotStatus::Value;
      confirmation = std::move(late);
    }
  }
  clear_slot();
  switch (status) {
    case rt::OneshotStatus::Value:
      if (!confirmation->ok()) {
        return core_bluetooth_error(confirmation->error().message);
      }
      return {};
    case rt::OneshotStatus::Closed:
      return core_bluetooth_error(std::string(kChannelErrorWhileWaiting) +
                                  std::string(kChannelClosed));
    case rt::OneshotStatus::TimedOut:
      break;
  }
  return core_bluetooth_error(std::string(kTimeoutWaiting));
}

std::chrono::steady_clock::time_point deadline_of(const PeripheralManager& self) {
  return std::chrono::steady_clock::now() + self.confirmation_limit;
}

VesselinkResult<void> start_advertising(PeripheralManager& self,
                                        const BleRequest::StartAdvertising& request) {
  auto& state = self.delegate->state();
  {
    // Checking and filling the slot take the lock separately. That works because requests run one
    // at a time on the manager thread, so no second request fills the slot in between.
    std::lock_guard lock(state.advertising_mutex);
    if (state.advertising_waiter) {
      return core_bluetooth_error(std::string(kAlreadyInProgress));
    }
  }
  cb::AdvertisementData data;
  data.local_name = request.local_name;
  // The list is set even when the request names no service, so the system gets an empty list
  // rather than none.
  data.service_uuids.emplace();
  for (const auto& uuid : request.service_uuids) {
    data.service_uuids->push_back(uuid_to_cbuuid(uuid));
  }
  auto receiver = put_waiter(state.advertising_mutex, state.advertising_waiter);
  const auto deadline = deadline_of(self);
  self.manager->start_advertising(data);
  return await_confirmation(receiver, deadline, [&] {
    std::lock_guard lock(state.advertising_mutex);
    state.advertising_waiter.reset();
  });
}

VesselinkResult<void> add_service(PeripheralManager& self, const GattService& service) {
  auto& state = self.delegate->state();
  {
    std::lock_guard lock(state.service_mutex);
    if (state.service_waiters.contains(service.uuid)) {
      return core_bluetooth_error(std::string(kAlreadyInProgress));
    }
  }
  std::vector<std::shared_ptr<cb::Characteristic>> characteristics;
  for (const auto& characteristic : service.characteristics) {
    auto made = to_cb_characteristic(characteristic);
    // Copies the pointer, so it must come before the move into the cache. Service and cache then
    // share one object, and update_characteristic later passes the system the same object that the
    // service was built with.
    characteristics.push_back(made);
    self.characteristic_cache[characteristic.uuid] = std::move(made);
  }
  auto made = std::make_shared<cb::Service>(uuid_to_cbuuid(service.uuid), service.primary);
  if (!characteristics.empty()) {
    made->set_characteristics(std::move(characteristics));
  }
  // Waiters are keyed by service UUID here, so put_waiter, made for a single slot, does not fit.
  // The lambda's scope also ends the lock before the system is called.
  rt::OneshotReceiver<Confirmation> receiver = [&] {
    auto [sender, receiver] = rt::oneshot<Confirmation>();
    std::lock_guard lock(state.service_mutex);
    state.service_waiters.insert_or_assign(service.uuid, std::move(sender));
    return std::move(receiver);
  }();
  const auto deadline = deadline_of(self);
  self.manager->add_service(made);
  // The package keeps no service, only its characteristics (in the cache).
  made.reset();
  return await_confirmation(receiver, deadline, [&] {
    std::lock_guard lock(state.service_mutex);
    state.service_waiters.erase(service.uuid);
  });
}

// A notification the system declines (transmit queue full) is not sent: it is offered again
// each time the system says there is room, until the limit or the caller's own limit, whichever
// comes first, so nothing goes out after the caller has given up on it.
VesselinkResult<void> update_characteristic(PeripheralManager& self,
                                            const BleRequest::UpdateCharacteristic& request) {
  const auto found = self.characteristic_cache.find(request.characteristic);
  // No characteristic was cached under this UUID: the request counts as done and nothing is sent.
  if (found == self.characteristic_cache.end()) {
    return {};
  }
  auto& state = self.delegate->state();
  const auto clear = [&] {
    std::lock_guard lock(state.ready_mutex);
    state.ready_waiter.reset();
  };
  // Fixed once for all attempts, so repeated refusals do not extend it. With a limit of 5 s and a
  // caller giving up in 2 s, the wait ends after 2 s.
  const auto deadline = std::min(deadline_of(self), request.give_up_at);
  for (;;) {
    // Checked before each offer, the first included, so a request that sat in the queue past the
    // caller's limit is not sent.
    if (std::chrono::steady_clock::now() >= request.give_up_at) {
      clear();
      return core_bluetooth_error(std::string(kTimeoutWaiting));
    }
    // The waiter is in place before the offer, so a "ready" right after a refusal is not lost.
    auto receiver = put_waiter(state.ready_mutex, state.ready_waiter);
    if (self.manager->update_value(request.value, found->second)) {
      clear();
      return {};
    }
    // A successful wait only means there is room again, so the loop goes round and offers the same
    // value; a timeout or error ends it. Each round needs a fresh waiter, as a oneshot carries one
    // value.
    if (auto waited = await_confirmation(receiver, deadline, clear); !waited) {
      return waited;
    }
  }
}

template <class T>
void answer(Reply<T>& reply, VesselinkResult<T> result) {
  // A caller that stopped waiting no longer hears it.
  reply.send(std::move(result));
}

// A request that waits for a confirmation holds up those queued behind it. The final else takes
// whichever kind is not named above it, so a new kind needs a branch of its own before it.
void handle(PeripheralManager& self, BleRequest& request) {
  std::visit(
      [&](auto& kind) {
        using Kind = std::decay_t<decltype(kind)>;
        if constexpr (std::is_same_v<Kind, BleRequest::IsPowered>) {
          answer<bool>(kind.reply, self.manager->state() == cb::ManagerState::PoweredOn);
        } else if constexpr (std::is_same_v<Kind, BleRequest::StopAdvertising>) {
          self.manager->stop_advertising();
          answer<void>(kind.reply, {});
        } else if constexpr (std::is_same_v<Kind, BleRequest::StartAdvertising>) {
          answer<void>(kind.reply, start_advertising(self, kind));
        } else if constexpr (std::is_same_v<Kind, BleRequest::AddService>) {
          answer<void>(kind.reply, add_service(self, kind.service));
        } else {
          answer<void>(kind.reply, update_characteristic(self, kind));
        }
      },
      request.kind);
}

struct ThreadStart {
  std::shared_ptr<cb::BluetoothSystem> system;
  rt::Sender<BleEvent> events;
  rt::Receiver<BleRequest> requests;
  std::chrono::milliseconds confirmation_limit;
};

void* manager_thread(void* argument) {
  // Takes over the object that start_manager_thread released, so it is freed on each way out,
  // exceptions included.
  std::unique_ptr<ThreadStart> start(static_cast<ThreadStart*>(argument));
  try {
    run_manager_loop(std::move(start->system), std::move(start->events), std::move(start->requests),
                     start->confirmation_limit);
  } catch (...) {
    // A fatal error ends this thread only; the operations then see a closed queue.
    tavrinel::report_escaped_exception(std::current_exception());
  }
  return nullptr;
}

}  // namespace

PeripheralManager::~PeripheralManager() {
  if (manager) {
    manager->set_delegate({});
  }
  if (queue) {
    // On a serial queue an empty block runs only after those queued earlier, so returning from
    // sync means they have finished.
    queue->sync([] {});
  }
  { const auto dropped = std::move(requests); }
  manager.reset();
  delegate.reset();
  characteristic_cache.clear();
}

std::unique_ptr<PeripheralManager> create_manager(cb::BluetoothSystem& system,
                                                  rt::Sender<BleEvent> events,
                                                  rt::Receiver<BleRequest> requests,
                                                  std::chrono::milliseconds confirmation_limit) {
  auto self = std::make_unique<PeripheralManager>(std::move(requests));
  self->confirmation_limit = confirmation_limit;
  self->delegate = std::make_shared<PeripheralManagerDelegate>(std::move(events));
  self->queue = std::make_shared<cb::DispatchQueue>(kDispatchQueueLabel);
  self->manager = system.make_peripheral_manager(self->delegate, self->queue);
  if (!self->manager) {
    tavrinel::panic("the system made no peripheral manager");
  }
  return self;
}

void run_manager_loop(std::shared_ptr<cb::BluetoothSystem> system, rt::Sender<BleEvent> events,
                      rt::Receiver<BleRequest> requests,
                      std::chrono::milliseconds confirmation_limit) {
  // `self` is destroyed before the parameter `system`, so the system object is still held while
  // the manager is torn down.
  auto self = create_manager(*system, std::move(events), std::move(requests), confirmation_limit);
  while (auto request = self->requests.receive_blocking()) {
    handle(*self, *request);
  }
}

void start_manager_thread(std::shared_ptr<cb::BluetoothSystem> system, rt::Sender<BleEvent> events,
                          rt::Receiver<BleRequest> requests,
                          std::chrono::milliseconds confirmation_limit) {
  auto start = std::make_unique<ThreadStart>(
      ThreadStart{std::move(system), std::move(events), std::move(requests), confirmation_limit});
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, kThreadStack);
  pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  // On success the new thread owns the object and may already have freed it, so release only gives
  // up the pointer. On failure the unique_ptr still owns it and frees it.
  if (pthread_create(&thread, &attributes, manager_thread, start.get()) == 0) {
    start.release();
  }
  // A thread that cannot start drops both queue ends here: every operation then fails with
  // "channel closed".
  pthread_attr_destroy(&attributes);
}

}  // namespace vesselink
