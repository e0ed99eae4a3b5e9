#pragma once

// A simulated Bluetooth LE radio for tests: no radio is touched. The test plays the radio and
// the centrals: it sets the authorization and the power state, decides per operation how the
// system confirms (at once, with an error, never, or late), connects centrals that subscribe,
// unsubscribe, read and write, limits the transmit queue, and looks at what the peripheral
// manager was asked to do. Delegate calls go through the manager's dispatch queue like the real
// system's, never from inside the caller.

#include "platform/corebluetooth/core_bluetooth.h"

#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace tavrinel::platform::cb {

class SimulatedCentral;

class SimulatedBluetooth : public BluetoothSystem {
 public:
  enum class Operation { StartAdvertising, AddService };
  enum class Confirmation {
    Ok,     // confirmed with success
    Error,  // confirmed with the error text given
    Never,  // never confirmed
    Late,   // held back until confirm_late()
  };

  // What a manager was asked to publish, as the system saw it.
  struct DescriptorRecord {
    std::string uuid;
    std::optional<Bytes> value;
  };
  struct CharacteristicRecord {
    std::string uuid;
    std::uint32_t properties = 0;
    std::uint32_t permissions = 0;
    std::optional<Bytes> value;
    std::vector<DescriptorRecord> descriptors;
  };
  struct ServiceRecord {
    std::string uuid;
    bool primary = false;
    std::optional<std::vector<CharacteristicRecord>> characteristics;
  };
  struct AdvertisingRecord {
    std::optional<std::string> local_name;
    std::optional<std::vector<std::string>> service_uuids;
  };
  // One call of update_value.
  struct UpdateRecord {
    std::string characteristic;
    Bytes value;
    bool sent = false;
  };
  // One call of respond.
  struct ResponseRecord {
    std::string characteristic;
    std::uint8_t code = 0;
    std::optional<Bytes> value;
  };

  SimulatedBluetooth();
  ~SimulatedBluetooth() override;

  // Radio.
  void set_authorization(Authorization authorization);
  // Reported to every live manager's delegate, also when it does not change; without `report`
  // the state changes silently, as a system that misses an update would leave it.
  void set_state(ManagerState state, bool report = true);
  void set_confirmation(Operation operation, Confirmation confirmation,
                        std::string error_text = {});
  // Confirms with success everything held back by Confirmation::Late.
  void confirm_late();
  // At most `capacity` notifications wait in the transmit queue; update_value declines beyond.
  void set_transmit_capacity(std::size_t capacity);
  // Empties the transmit queue; managers whose update was declined hear that there is room.
  void drain_transmit_queue();

  std::shared_ptr<SimulatedCentral> connect_central(std::string identifier);

  // What the managers did.
  std::vector<AdvertisingRecord> advertising_starts() const;
  int advertising_stops() const;
  // How often a manager's state was read (each power query, each state report).
  int state_reads() const;
  std::vector<ServiceRecord> services_added() const;
  std::vector<UpdateRecord> updates() const;
  std::vector<ResponseRecord> responses() const;
  int live_managers() const;
  int managers_made() const;
  // The label of the dispatch queue the last manager was made with.
  std::string queue_label() const;
  // Waits until every delegate call posted so far has returned and let go of what it held, as
  // the system does once its callback returns (a failed service's characteristics lose their
  // service only then). Never called on a manager's queue.
  void settle();
  // The latest characteristic with this UUID that the system was given and that still exists.
  std::shared_ptr<Characteristic> characteristic(std::string_view uuid) const;

  Authorization authorization() const override;
  std::shared_ptr<PeripheralManager> make_peripheral_manager(
      std::weak_ptr<PeripheralManagerDelegate> delegate,
      std::shared_ptr<DispatchQueue> queue) override;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// A remote device playing the phone. Reads and writes return futures of the system's answer.
class SimulatedCentral {
 public:
  struct ReadAnswer {
    std::uint8_t code = 0;
    std::optional<Bytes> value;
  };
  struct Write {
    std::shared_ptr<Characteristic> characteristic;
    std::optional<Bytes> value;
    std::uint64_t offset = 0;
  };

  SimulatedCentral(std::shared_ptr<SimulatedBluetooth::State> state, std::string identifier);

  const std::shared_ptr<const Central>& central() const { return central_; }
  void subscribe(const std::shared_ptr<Characteristic>& characteristic);
  void unsubscribe(const std::shared_ptr<Characteristic>& characteristic);
  std::future<ReadAnswer> read(const std::shared_ptr<Characteristic>& characteristic,
                               std::uint64_t offset);
  // One write callback with these requests; answered by the answer to the first.
  std::future<std::uint8_t> write(std::vector<Write> requests);
  // The notifications that reached this central, in order.
  std::vector<Bytes> notifications() const;

 private:
  friend class SimulatedBluetooth;
  std::shared_ptr<SimulatedBluetooth::State> state_;
  std::shared_ptr<const Central> central_;
};

}  // namespace tavrinel::platform::cb
