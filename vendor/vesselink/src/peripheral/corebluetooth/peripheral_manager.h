#pragma once

// The manager thread: the one place where the package drives the system's peripheral manager.
// It takes the operations' requests one at a time, carries each out, waits where the system
// confirms through the delegate (at most the host's limit, 5 s), and answers each request once.

#include <chrono>
#include <map>
#include <memory>

#include "src/runtime/channel.h"
#include "vendor/vesselink/src/peripheral/corebluetooth/mod.h"
#include "vendor/vesselink/src/peripheral/corebluetooth/peripheral_delegate.h"

namespace vesselink {

inline constexpr const char* kDispatchQueueLabel = "CBqueue";

struct PeripheralManager {
  explicit PeripheralManager(tavrinel::rt::Receiver<BleRequest> requests)
      : requests(std::move(requests)) {}
  PeripheralManager(const PeripheralManager&) = delete;
  PeripheralManager& operator=(const PeripheralManager&) = delete;
  // Clears the system manager's delegate and lets its queue run dry first, so no delegate call
  // runs on a released delegate; then drops the request queue, the system manager, the delegate
  // and the cached characteristics, in this order.
  ~PeripheralManager();

  tavrinel::rt::Receiver<BleRequest> requests;
  std::shared_ptr<cb::DispatchQueue> queue;
  std::shared_ptr<cb::PeripheralManager> manager;
  std::shared_ptr<PeripheralManagerDelegate> delegate;
  // One characteristic per UUID; a later one replaces (and releases) the earlier.
  std::map<Uuid, std::shared_ptr<cb::Characteristic>> characteristic_cache;
  std::chrono::milliseconds confirmation_limit = Host::kConfirmationLimit;
};

std::unique_ptr<PeripheralManager> create_manager(cb::BluetoothSystem& system,
                                                  tavrinel::rt::Sender<BleEvent> events,
                                                  tavrinel::rt::Receiver<BleRequest> requests,
                                                  std::chrono::milliseconds confirmation_limit);

// The thread's body: returns once every `Peripheral` is gone and the queue is empty.
void run_manager_loop(std::shared_ptr<cb::BluetoothSystem> system,
                      tavrinel::rt::Sender<BleEvent> events,
                      tavrinel::rt::Receiver<BleRequest> requests,
                      std::chrono::milliseconds confirmation_limit);

// Starts the detached manager thread (2 MiB of stack) running `run_manager_loop`.
void start_manager_thread(std::shared_ptr<cb::BluetoothSystem> system,
                          tavrinel::rt::Sender<BleEvent> events,
                          tavrinel::rt::Receiver<BleRequest> requests,
                          std::chrono::milliseconds confirmation_limit);

}  // namespace vesselink
