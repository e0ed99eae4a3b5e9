/*
 * Keeps the whole simulation in one mutex-guarded State shared by the system object, its managers
 * and its centrals. A manager call records what was asked and posts a confirmation according to
 * the policy set for that operation. A central's call that needs the application looks up the
 * manager that was given the characteristic and posts the matching delegate call to it. That
 * lookup knows only what add_service has recorded, so a service must be added before a central's
 * subscribe, read or write can reach a delegate. State holds managers weakly and does not keep a
 * dropped one alive.
 */
#include "platform/corebluetooth/simulated_bluetooth.h"

#include <algorithm>
#include <limits>

namespace tavrinel::platform::cb {

namespace {

class SimulatedManager;

// Links a characteristic to the manager it was given to. An entry does not keep either alive;
// expired entries stay in the list and lookups pass over them.
struct Seen {
  std::weak_ptr<Characteristic> characteristic;
  std::weak_ptr<SimulatedManager> manager;
};

// Owning the Central keeps its address from being reused, which matters because record_of
// identifies a record by that address. Records are never removed, so they outlast a dropped
// SimulatedCentral.
struct CentralRecord {
  std::shared_ptr<const Central> central;
  std::vector<Bytes> notifications;
  std::vector<std::weak_ptr<Characteristic>> subscriptions;
};

}  // namespace

struct SimulatedBluetooth::State {
  mutable std::mutex mutex;
  // This and the radio state are only reported. No manager operation checks them, so advertising
  // with the radio off is still confirmed by the policy alone.
  Authorization authorization = Authorization::AllowedAlways;
  ManagerState radio = ManagerState::PoweredOn;
  std::map<Operation, std::pair<Confirmation, std::string>> confirmations;
  // Late confirmations in the order they were asked for, filled by confirm and emptied by
  // confirm_late.
  std::vector<std::function<void()>> held;
  std::size_t transmit_capacity = std::numeric_limits<std::size_t>::max();
  // Updates accepted since the last drain. An update counts once however many centrals receive it,
  // even if none does.
  std::size_t in_flight = 0;
  std::vector<std::weak_ptr<SimulatedManager>> managers;
  // One entry per refusal: a manager refused three times before a drain gets three ready calls.
  std::vector<std::weak_ptr<SimulatedManager>> declined;
  int made = 0;
  std::string queue_label;
  std::vector<Seen> seen;
  std::vector<CentralRecord> centrals;
  std::vector<AdvertisingRecord> advertising_starts;
  int advertising_stops = 0;
  int state_reads = 0;
  std::vector<ServiceRecord> services_added;
  std::vector<UpdateRecord> updates;
  std::vector<ResponseRecord> responses;

  // The caller holds the mutex. An operation with no policy set counts as Ok.
  std::pair<Confirmation, std::string> confirmation(Operation operation) const {
    const auto found = confirmations.find(operation);
    return found == confirmations.end() ? std::pair{Confirmation::Ok, std::string()}
                                        : found->second;
  }

  std::shared_ptr<SimulatedManager> manager_of(const Characteristic* characteristic) const;
  // The caller holds the mutex and keeps it while using the reference, since connecting another
  // central may move the records. The central must have come from connect_central: the search
  // result is dereferenced without a check for a missing record.
  CentralRecord& record_of(const Central* central) {
    return *std::find_if(centrals.begin(), centrals.end(),
                         [&](const CentralRecord& r) { return r.central.get() == central; });
  }
};

namespace {

// Must be owned by a shared_ptr, because several methods call shared_from_this. Methods post while
// holding the state mutex; delegate calls run later on the queue, where they can take that mutex
// themselves through state() or update_value.
class SimulatedManager : public PeripheralManager {
 public:
  SimulatedManager(std::shared_ptr<SimulatedBluetooth::State> state,
                   std::weak_ptr<PeripheralManagerDelegate> delegate,
                   std::shared_ptr<DispatchQueue> queue)
      : PeripheralManager(std::move(delegate), queue),
        state_(std::move(state)),
        queue_(std::move(queue)) {}

  using PeripheralManager::post;

  // The queue runs each job to its end and lets it go before the next, so once this empty job
  // has run, every delegate call posted before it has returned and released what it held.
  void settle() {
    queue_->sync([] {});
  }

  ManagerState state() const override {
    std::lock_guard lock(state_->mutex);
    ++state_->state_reads;
    return state_->radio;
  }

  void start_advertising(const AdvertisementData& data) override {
    SimulatedBluetooth::AdvertisingRecord record;
    record.local_name = data.local_name;
    // An absent list and an empty one stay distinct in the record: nullopt against an empty
    // vector.
    if (data.service_uuids) {
      record.service_uuids.emplace();
      for (const auto& uuid : *data.service_uuids) {
        record.service_uuids->push_back(uuid->uuid_string());
      }
    }
    std::lock_guard lock(state_->mutex);
    state_->advertising_starts.push_back(std::move(record));
    confirm(SimulatedBluetooth::Operation::StartAdvertising,
            [](const std::optional<NsError>& error) {
              return [error](PeripheralManagerDelegate& delegate, PeripheralManager& manager) {
                delegate.did_start_advertising(manager, error);
              };
            });
  }

  void stop_advertising() override {
    std::lock_guard lock(state_->mutex);
    ++state_->advertising_stops;
  }

  // Copies the service into a record of plain values, so later changes to the service do not alter
  // what services_added returns. The record and the seen entries are in place before the
  // confirmation is posted, so a delegate reacting to it finds both.
  void add_service(const std::shared_ptr<Service>& service) override {
    SimulatedBluetooth::ServiceRecord record{service->uuid()->uuid_string(), service->primary(),
                                             std::nullopt};
    std::lock_guard lock(state_->mutex);
    if (const auto characteristics = service->characteristics()) {
      record.characteristics.emplace();
      for (const auto& characteristic : *characteristics) {
        SimulatedBluetooth::CharacteristicRecord c{characteristic->uuid()->uuid_string(),
                                                   characteristic->properties(),
                                                   characteristic->permissions(),
                                                   characteristic->value(),
                                                   {}};
        for (const auto& descriptor : characteristic->descriptors()) {
          c.descriptors.push_back({descriptor->uuid()->uuid_string(), descriptor->value()});
        }
        record.characteristics->push_back(std::move(c));
        // Entered whatever the confirmation will be, so a characteristic of a refused service can
        // still be looked up for as long as it exists.
        state_->seen.push_back(
            {characteristic, std::static_pointer_cast<SimulatedManager>(shared_from_this())});
      }
    }
    state_->services_added.push_back(std::move(record));
    // Weak because a Late confirmation may wait in State indefinitely; a strong pointer there
    // would keep the manager alive until confirm_late.
    const std::weak_ptr<SimulatedManager> weak_self =
        std::static_pointer_cast<SimulatedManager>(shared_from_this());
    confirm(SimulatedBluetooth::Operation::AddService, [weak_self, service](
                                                           const std::optional<NsError>& error) {
      // A service the system accepted stays published as long as the manager lives.
      const auto self = weak_self.lock();
      if (!error && self) {
        std::lock_guard published(self->services_mutex_);
        self->services_.push_back(service);
      }
      // The posted call owns the service until it returns. After an error nothing else here does,
      // so the service can go away once the delegate has been told.
      return [service, error](PeripheralManagerDelegate& delegate, PeripheralManager& manager) {
        delegate.did_add_service(manager, service, error);
      };
    });
  }

  bool update_value(const Bytes& value,
                    const std::shared_ptr<Characteristic>& characteristic) override {
    std::lock_guard lock(state_->mutex);
    SimulatedBluetooth::UpdateRecord record{characteristic->uuid()->uuid_string(), value, false};
    // With a capacity of 2, two updates pass and bring in_flight to 2; the third is refused,
    // recorded with sent false, and its manager noted for the next drain. A capacity of 0 refuses
    // every update.
    if (state_->in_flight >= state_->transmit_capacity) {
      state_->declined.push_back(std::static_pointer_cast<SimulatedManager>(shared_from_this()));
      state_->updates.push_back(std::move(record));
      return false;
    }
    ++state_->in_flight;
    for (auto& central : state_->centrals) {
      // Asking whether any entry matches, rather than looping over the entries, gives a central
      // that subscribed twice one copy of the value.
      const bool subscribed =
          std::any_of(central.subscriptions.begin(), central.subscriptions.end(),
                      [&](const auto& s) { return s.lock() == characteristic; });
      if (subscribed) {
        central.notifications.push_back(value);
      }
    }
    record.sent = true;
    state_->updates.push_back(std::move(record));
    return true;
  }

 private:
  // State mutex held. `make_call` turns the confirmation into the delegate call to post.
  template <class MakeCall>
  void confirm(SimulatedBluetooth::Operation operation, MakeCall make_call) {
    const auto [policy, text] = state_->confirmation(operation);
    // make_call runs at once for Ok and Error, on confirm_late for Late, and not at all for Never.
    // Its side effects follow the same timing: a service added under Never is not kept in
    // services_.
    switch (policy) {
      case SimulatedBluetooth::Confirmation::Ok:
        post(make_call(std::nullopt));
        break;
      case SimulatedBluetooth::Confirmation::Error:
        post(make_call(NsError{text}));
        break;
      case SimulatedBluetooth::Confirmation::Never:
        break;
      case SimulatedBluetooth::Confirmation::Late: {
        const std::weak_ptr<SimulatedManager> weak_self =
            std::static_pointer_cast<SimulatedManager>(shared_from_this());
        // The job locks the manager again when it runs, so a manager destroyed in the meantime
        // gets no confirmation and no service is stored for it.
        state_->held.push_back([weak_self, make_call] {
          if (const auto self = weak_self.lock()) {
            self->post(make_call(std::nullopt));
          }
        });
        break;
      }
    }
  }

  std::shared_ptr<SimulatedBluetooth::State> state_;
  std::shared_ptr<DispatchQueue> queue_;
  // Taken with the state mutex held on the Ok path and without it from confirm_late. Code holding
  // this one must not go on to take the state mutex, or the two orders could deadlock.
  std::mutex services_mutex_;
  // Owns the accepted services. The seen and subscription lists are weak, so this is what keeps a
  // published characteristic findable after the application drops it.
  std::vector<std::shared_ptr<Service>> services_;
};

}  // namespace

// The caller holds the mutex. Searches from the newest entry, so a characteristic added twice
// belongs to the manager that got it last. The result is null when the characteristic was never
// added or that manager is gone.
std::shared_ptr<SimulatedManager> SimulatedBluetooth::State::manager_of(
    const Characteristic* characteristic) const {
  for (auto it = seen.rbegin(); it != seen.rend(); ++it) {
    // An expired entry locks to null, so a new characteristic that happens to reuse an old address
    // is not mistaken for the old one.
    if (it->characteristic.lock().get() == characteristic) {
      return it->manager.lock();
    }
  }
  return nullptr;
}

// Shared rather than owned outright: managers and centrals keep the state usable after this object
// is destroyed.
SimulatedBluetooth::SimulatedBluetooth() : state_(std::make_shared<State>()) {}

SimulatedBluetooth::~SimulatedBluetooth() = default;

void SimulatedBluetooth::set_authorization(Authorization authorization) {
  std::lock_guard lock(state_->mutex);
  state_->authorization = authorization;
}

// The report carries no state; the delegate reads it from the manager when the call runs. After a
// quick switch off and on again, both reports may therefore read the radio as on.
void SimulatedBluetooth::set_state(ManagerState radio, bool report) {
  std::lock_guard lock(state_->mutex);
  state_->radio = radio;
  if (!report) {
    return;
  }
  for (const auto& weak : state_->managers) {
    if (const auto manager = weak.lock()) {
      manager->post([](PeripheralManagerDelegate& delegate, PeripheralManager& self) {
        delegate.did_update_state(self);
      });
    }
  }
}

// The policy is looked up when the operation is called, so changing it does not affect
// confirmations already held back. The text is used for Error alone.
void SimulatedBluetooth::set_confirmation(Operation operation, Confirmation confirmation,
                                          std::string error_text) {
  std::lock_guard lock(state_->mutex);
  state_->confirmations[operation] = {confirmation, std::move(error_text)};
}

void SimulatedBluetooth::confirm_late() {
  std::vector<std::function<void()>> held;
  {
    std::lock_guard lock(state_->mutex);
    // Swapping the list out lets the jobs run without the mutex. An operation held back after this
    // point waits for the next confirm_late.
    held.swap(state_->held);
  }
  for (const auto& deliver : held) {
    deliver();
  }
}

// Leaves in_flight as it is. Lowering the limit below it refuses updates until a drain, and
// raising it posts no ready call.
void SimulatedBluetooth::set_transmit_capacity(std::size_t capacity) {
  std::lock_guard lock(state_->mutex);
  state_->transmit_capacity = capacity;
}

// The mutex stays held until declined is cleared. A delegate that retries at once waits in
// update_value until then, so a fresh refusal is not wiped out with the old ones.
void SimulatedBluetooth::drain_transmit_queue() {
  std::lock_guard lock(state_->mutex);
  state_->in_flight = 0;
  for (const auto& weak : state_->declined) {
    if (const auto manager = weak.lock()) {
      manager->post([](PeripheralManagerDelegate& delegate, PeripheralManager& self) {
        delegate.ready_to_update_subscribers(self);
      });
    }
  }
  state_->declined.clear();
}

std::shared_ptr<SimulatedCentral> SimulatedBluetooth::connect_central(std::string identifier) {
  auto central = std::make_shared<SimulatedCentral>(state_, std::move(identifier));
  std::lock_guard lock(state_->mutex);
  // Registered before the handle is returned, since the central's methods rely on record_of
  // finding it.
  state_->centrals.push_back({central->central(), {}, {}});
  return central;
}

// Like the other getters, returns a copy taken under the mutex, so the caller can go through it
// while managers keep recording.
std::vector<SimulatedBluetooth::AdvertisingRecord> SimulatedBluetooth::advertising_starts() const {
  std::lock_guard lock(state_->mutex);
  return state_->advertising_starts;
}

int SimulatedBluetooth::advertising_stops() const {
  std::lock_guard lock(state_->mutex);
  return state_->advertising_stops;
}

int SimulatedBluetooth::state_reads() const {
  std::lock_guard lock(state_->mutex);
  return state_->state_reads;
}

std::vector<SimulatedBluetooth::ServiceRecord> SimulatedBluetooth::services_added() const {
  std::lock_guard lock(state_->mutex);
  return state_->services_added;
}

std::vector<SimulatedBluetooth::UpdateRecord> SimulatedBluetooth::updates() const {
  std::lock_guard lock(state_->mutex);
  return state_->updates;
}

std::vector<SimulatedBluetooth::ResponseRecord> SimulatedBluetooth::responses() const {
  std::lock_guard lock(state_->mutex);
  return state_->responses;
}

// Counts managers that still exist, whereas managers_made also includes destroyed ones.
int SimulatedBluetooth::live_managers() const {
  std::lock_guard lock(state_->mutex);
  return static_cast<int>(std::count_if(state_->managers.begin(), state_->managers.end(),
                                        [](const auto& weak) { return !weak.expired(); }));
}

void SimulatedBluetooth::settle() {
  std::vector<std::shared_ptr<SimulatedManager>> live;
  {
    std::lock_guard lock(state_->mutex);
    for (const auto& weak : state_->managers) {
      if (auto manager = weak.lock()) {
        live.push_back(std::move(manager));
      }
    }
  }
  // Waiting happens with the mutex released, because queued delegate calls may need it; holding it
  // here could block them and this wait forever.
  for (const auto& manager : live) {
    manager->settle();
  }
}

int SimulatedBluetooth::managers_made() const {
  std::lock_guard lock(state_->mutex);
  return state_->made;
}

std::string SimulatedBluetooth::queue_label() const {
  std::lock_guard lock(state_->mutex);
  return state_->queue_label;
}

std::shared_ptr<Characteristic> SimulatedBluetooth::characteristic(std::string_view uuid) const {
  const auto wanted = Uuid::with_string(uuid);
  std::lock_guard lock(state_->mutex);
  for (auto it = state_->seen.rbegin(); it != state_->seen.rend(); ++it) {
    auto characteristic = it->characteristic.lock();
    // Compares parsed UUIDs rather than their text. A string that does not parse leaves wanted
    // null and matches nothing.
    if (characteristic && wanted && *characteristic->uuid() == *wanted) {
      return characteristic;
    }
  }
  return nullptr;
}

Authorization SimulatedBluetooth::authorization() const {
  std::lock_guard lock(state_->mutex);
  return state_->authorization;
}

std::shared_ptr<PeripheralManager> SimulatedBluetooth::make_peripheral_manager(
    std::weak_ptr<PeripheralManagerDelegate> delegate, std::shared_ptr<DispatchQueue> queue) {
  // Read before the queue is moved into the manager, after which the pointer here is empty.
  const std::string label = queue->label();
  auto manager = std::make_shared<SimulatedManager>(state_, std::move(delegate), std::move(queue));
  std::lock_guard lock(state_->mutex);
  ++state_->made;
  state_->queue_label = label;
  state_->managers.push_back(manager);
  // The system reports its state once to every new manager.
  manager->post([](PeripheralManagerDelegate& d, PeripheralManager& m) { d.did_update_state(m); });
  return manager;
}

SimulatedCentral::SimulatedCentral(std::shared_ptr<SimulatedBluetooth::State> state,
                                   std::string identifier)
    : state_(std::move(state)), central_(std::make_shared<Central>(std::move(identifier))) {}

// The subscription is stored even when no live manager is found; only the delegate call is left
// out. Repeated calls add further entries and post did_subscribe again.
void SimulatedCentral::subscribe(const std::shared_ptr<Characteristic>& characteristic) {
  std::lock_guard lock(state_->mutex);
  state_->record_of(central_.get()).subscriptions.push_back(characteristic);
  if (const auto manager = state_->manager_of(characteristic.get())) {
    manager->post([central = central_, characteristic](PeripheralManagerDelegate& delegate,
                                                       PeripheralManager& self) {
      delegate.did_subscribe(self, central, characteristic);
    });
  }
}

void SimulatedCentral::unsubscribe(const std::shared_ptr<Characteristic>& characteristic) {
  std::lock_guard lock(state_->mutex);
  auto& subscriptions = state_->record_of(central_.get()).subscriptions;
  // Removes all entries for the characteristic, so one unsubscribe undoes several subscribes.
  std::erase_if(subscriptions, [&](const auto& s) { return s.lock() == characteristic; });
  if (const auto manager = state_->manager_of(characteristic.get())) {
    manager->post([central = central_, characteristic](PeripheralManagerDelegate& delegate,
                                                       PeripheralManager& self) {
      delegate.did_unsubscribe(self, central, characteristic);
    });
  }
}

// Ends in one of two ways: a stored value answers at once, without a delegate call or a
// ResponseRecord, and otherwise the future waits for the delegate to answer the request.
std::future<SimulatedCentral::ReadAnswer> SimulatedCentral::read(
    const std::shared_ptr<Characteristic>& characteristic, std::uint64_t offset) {
  auto promise = std::make_shared<std::promise<ReadAnswer>>();
  auto answer = promise->get_future();
  // A characteristic published with a value is answered by the system itself.
  if (const auto& value = characteristic->value()) {
    // An offset equal to the size is valid and reads nothing. For a 5-byte value, offset 2 gives
    // the last 3 bytes, 5 gives an empty success and 6 gives kAttInvalidOffset.
    if (offset > value->size()) {
      promise->set_value({kAttInvalidOffset, std::nullopt});
    } else {
      promise->set_value(
          {kAttSuccess, Bytes(value->begin() + static_cast<std::ptrdiff_t>(offset), value->end())});
    }
    return answer;
  }
  // The answer is recorded before the promise is set, so a test that has waited on the future
  // finds it in responses(). The inner scope releases the mutex before the waiting thread wakes.
  auto request =
      std::make_shared<AttRequest>(central_, characteristic, offset, std::nullopt,
                                   [state = state_, uuid = characteristic->uuid()->uuid_string(),
                                    promise](std::uint8_t code, const std::optional<Bytes>& value) {
                                     {
                                       std::lock_guard lock(state->mutex);
                                       state->responses.push_back({uuid, code, value});
                                     }
                                     promise->set_value({code, value});
                                   });
  std::lock_guard lock(state_->mutex);
  // Without a live manager nothing else holds the request, so the promise is dropped on return and
  // the future throws broken_promise instead of blocking.
  if (const auto manager = state_->manager_of(characteristic.get())) {
    manager->post([request](PeripheralManagerDelegate& delegate, PeripheralManager& self) {
      delegate.did_receive_read(self, request);
    });
  }
  return answer;
}

// Turns the writes into requests that reach the delegate together in one call. Only the first
// carries an answer handler, so one ResponseRecord under its UUID stands for the whole batch.
std::future<std::uint8_t> SimulatedCentral::write(std::vector<Write> writes) {
  auto promise = std::make_shared<std::promise<std::uint8_t>>();
  auto answer = promise->get_future();
  std::vector<std::shared_ptr<AttRequest>> requests;
  for (auto& write : writes) {
    AttRequest::Answer on_answer;
    // The whole write is answered through its first request.
    if (requests.empty()) {
      on_answer = [state = state_, uuid = write.characteristic->uuid()->uuid_string(), promise](
                      std::uint8_t code, const std::optional<Bytes>& value) {
        {
          std::lock_guard lock(state->mutex);
          state->responses.push_back({uuid, code, value});
        }
        promise->set_value(code);
      };
    }
    requests.push_back(std::make_shared<AttRequest>(central_, write.characteristic, write.offset,
                                                    std::move(write.value), std::move(on_answer)));
  }
  // An empty batch succeeds without reaching a delegate; this also protects the front() call
  // below.
  if (requests.empty()) {
    promise->set_value(kAttSuccess);
    return answer;
  }
  std::lock_guard lock(state_->mutex);
  // The first characteristic picks the manager for the whole batch, even if later ones were added
  // to another.
  if (const auto manager = state_->manager_of(requests.front()->characteristic().get())) {
    manager->post([requests](PeripheralManagerDelegate& delegate, PeripheralManager& self) {
      delegate.did_receive_writes(self, requests);
    });
  }
  return answer;
}

std::vector<Bytes> SimulatedCentral::notifications() const {
  std::lock_guard lock(state_->mutex);
  return state_->record_of(central_.get()).notifications;
}

}  // namespace tavrinel::platform::cb
