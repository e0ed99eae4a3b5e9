#pragma once

// A peripheral of the package on the simulated radio, with the application's side: its event
// queue and a run time to await the operations on. The confirmation limit is short, so the
// time-outs of the system's confirmations take a fraction of a second.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <thread>

#include "platform/corebluetooth/simulated_bluetooth.h"
#include "src/runtime/runtime.h"
#include "vendor/vesselink/src/peripheral/corebluetooth/mod.h"

namespace vesselink::test {

using namespace std::chrono_literals;
namespace rt = tavrinel::rt;
using tavrinel::platform::cb::SimulatedBluetooth;
using tavrinel::platform::cb::SimulatedCentral;

inline constexpr std::chrono::milliseconds kShortLimit{300};
// How long a test waits for something that must happen before it fails instead of hanging.
inline constexpr std::chrono::seconds kPatience{10};

inline Uuid uuid(std::string_view text) {
  return Uuid::parse(text).value();
}

inline const Uuid kService = uuid("6f2a0001-5b1e-4a8a-9c3e-2d7b1e0c4a11");
inline const Uuid kWrite = uuid("6f2a0002-5b1e-4a8a-9c3e-2d7b1e0c4a11");
inline const Uuid kNotify = uuid("6f2a0003-5b1e-4a8a-9c3e-2d7b1e0c4a11");
inline const Uuid kInfo = uuid("6f2a0004-5b1e-4a8a-9c3e-2d7b1e0c4a11");

// The helper's own layout: write, notify and info characteristics.
inline GattService helper_service() {
  GattService service{kService, true, {}};
  GattCharacteristic write;
  write.uuid = kWrite;
  write.properties = {CharProperty::Write, CharProperty::WriteWithoutResponse};
  write.permissions = {AttrPermission::Writeable};
  GattCharacteristic notify;
  notify.uuid = kNotify;
  notify.properties = {CharProperty::Notify};
  notify.permissions = {AttrPermission::Readable};
  GattCharacteristic info;
  info.uuid = kInfo;
  info.properties = {CharProperty::Read};
  info.permissions = {AttrPermission::Readable};
  service.characteristics = {write, notify, info};
  return service;
}

// Polls until `done` holds; false after kPatience.
inline bool eventually(const std::function<bool()>& done) {
  const auto until = std::chrono::steady_clock::now() + kPatience;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) {
      return false;
    }
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

class PeripheralRig {
 public:
  // With one worker the run time resumes awaiting tasks in the order they were woken.
  explicit PeripheralRig(std::chrono::milliseconds limit = kShortLimit, unsigned workers = 2)
      : radio(std::make_shared<SimulatedBluetooth>()), host(radio, limit), runtime(workers, 1) {}

  // Makes the peripheral with an event queue of `capacity` places.
  VesselinkResult<Peripheral> make(std::size_t capacity = 256) {
    auto [sender, receiver] = rt::channel<BleEvent>(capacity);
    events.emplace(std::move(receiver));
    return Peripheral::create(std::move(sender), host);
  }

  void make_ok(std::size_t capacity = 256) {
    auto made = make(capacity);
    ASSERT_TRUE(made.ok()) << made.error().display();
    peripheral.emplace(std::move(made.value()));
  }

  // Awaits the task on the run time (its result need not be default-constructible).
  template <class T>
  T run(rt::Task<T> task) {
    std::optional<T> out;
    runtime.block_on(store(std::move(task), out));
    return std::move(*out);
  }

  // The next event, or nullopt when none comes (or the queue closed).
  std::optional<BleEvent> next_event(std::chrono::milliseconds wait = kPatience) {
    const auto until = std::chrono::steady_clock::now() + wait;
    for (;;) {
      if (auto event = events->try_receive()) {
        return event;
      }
      if (std::chrono::steady_clock::now() > until) {
        return std::nullopt;
      }
      std::this_thread::sleep_for(1ms);
    }
  }

  // The next event, which must be of kind K.
  template <class K>
  std::optional<K> next() {
    auto event = next_event();
    if (!event) {
      ADD_FAILURE() << "no event came";
      return std::nullopt;
    }
    if (!std::holds_alternative<K>(event->kind)) {
      ADD_FAILURE() << "event of another kind: " << event->kind.index();
      return std::nullopt;
    }
    return std::get<K>(std::move(event->kind));
  }

  // Publishes the helper's service (confirmed) and skips the first state report.
  void publish() {
    (void)next<BleEvent::StateUpdate>();
    const GattService service = helper_service();
    auto added = run(peripheral->add_service(service));
    ASSERT_TRUE(added.ok()) << added.error().display();
  }

  std::shared_ptr<SimulatedBluetooth> radio;
  Host host;

 private:
  template <class T>
  static rt::Task<void> store(rt::Task<T> task, std::optional<T>& out) {
    out.emplace(co_await std::move(task));
  }

 public:
  rt::Runtime runtime;
  std::optional<rt::Receiver<BleEvent>> events;
  std::optional<Peripheral> peripheral;
};

}  // namespace vesselink::test
