#pragma once

// The delegate of the package's peripheral manager. The system calls it on the serial queue
// "CBqueue"; it turns every report into a `BleEvent` on the application's queue, carries the
// application's answers to reads and writes back to the system, and hands the confirmations the
// manager thread waits for (advertising started, service added, room in the transmit queue) to
// that thread.
//
// It blocks the queue while the application's event queue is full and while a read or write
// waits for its answer: the system then delivers nothing else, confirmations included.

#include <map>
#include <mutex>
#include <optional>

#include "src/result.h"
#include "src/runtime/channel.h"
#include "src/runtime/oneshot.h"
#include "vendor/vesselink/src/peripheral/corebluetooth/mod.h"

namespace vesselink {

// Success, or failure with the system's error text.
using Confirmation = tavrinel::Result<void>;
using ConfirmationSender = tavrinel::rt::OneshotSender<Confirmation>;

struct DelegateState {
  explicit DelegateState(tavrinel::rt::Sender<BleEvent> events) : events(std::move(events)) {}

  tavrinel::rt::Sender<BleEvent> events;
  // Each slot has its own lock, held only to put or take one sender.
  std::mutex service_mutex;
  std::map<Uuid, ConfirmationSender> service_waiters;
  std::mutex advertising_mutex;
  std::optional<ConfirmationSender> advertising_waiter;
  std::mutex ready_mutex;
  std::optional<ConfirmationSender> ready_waiter;
};

class PeripheralManagerDelegate : public cb::PeripheralManagerDelegate {
 public:
  explicit PeripheralManagerDelegate(tavrinel::rt::Sender<BleEvent> events)
      : state_(std::move(events)) {}

  DelegateState& state() { return state_; }

  void did_update_state(cb::PeripheralManager& manager) override;
  void did_start_advertising(cb::PeripheralManager& manager,
                             const std::optional<cb::NsError>& error) override;
  void did_add_service(cb::PeripheralManager& manager, const std::shared_ptr<cb::Service>& service,
                       const std::optional<cb::NsError>& error) override;
  void did_subscribe(cb::PeripheralManager& manager,
                     const std::shared_ptr<const cb::Central>& central,
                     const std::shared_ptr<cb::Characteristic>& characteristic) override;
  void did_unsubscribe(cb::PeripheralManager& manager,
                       const std::shared_ptr<const cb::Central>& central,
                       const std::shared_ptr<cb::Characteristic>& characteristic) override;
  void did_receive_read(cb::PeripheralManager& manager,
                        const std::shared_ptr<cb::AttRequest>& request) override;
  void did_receive_writes(cb::PeripheralManager& manager,
                          const std::vector<std::shared_ptr<cb::AttRequest>>& requests) override;
  void ready_to_update_subscribers(cb::PeripheralManager& manager) override;
  void did_stop_advertising(cb::PeripheralManager& manager) override;

 private:
  void subscription(const std::shared_ptr<const cb::Central>& central,
                    const std::shared_ptr<cb::Characteristic>& characteristic, bool subscribed);

  DelegateState state_;
};

// Puts the event on the application's queue, blocking the calling thread (the "CBqueue") while
// the queue is full; false when the queue is closed (the event is dropped).
bool push_event(PeripheralManagerDelegate& delegate, BleEvent event);

}  // namespace vesselink
