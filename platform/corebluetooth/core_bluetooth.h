#pragma once

// The layer in place of the Mac's Bluetooth LE peripheral framework: a peripheral manager, its
// mutable services, characteristics and descriptors, ATT requests from centrals, advertising,
// the app's Bluetooth authorization and the serial dispatch queue on which the manager calls its
// delegate. Systems that implement it: BlueZ over D-Bus (bluez_bluetooth.h), which is the
// process's own (`system_bluetooth`); a simulated radio for tests (simulated_bluetooth.h); and
// one without a radio (unavailable_bluetooth.h).
//
// As on the Mac, the manager never calls its delegate from inside a call made to it: every
// delegate call is posted on the manager's dispatch queue, one at a time, so a delegate that
// blocks the queue holds back every later call.

#include <array>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace tavrinel::platform::cb {

using Bytes = std::vector<std::uint8_t>;

// The app's Bluetooth authorization, with the framework's values.
enum class Authorization { NotDetermined = 0, Restricted = 1, Denied = 2, AllowedAlways = 3 };

// The peripheral manager's state, with the framework's values.
enum class ManagerState {
  Unknown = 0,
  Resetting = 1,
  Unsupported = 2,
  Unauthorized = 3,
  PoweredOff = 4,
  PoweredOn = 5
};

// Characteristic property bits.
inline constexpr std::uint32_t kPropertyBroadcast = 0x01;
inline constexpr std::uint32_t kPropertyRead = 0x02;
inline constexpr std::uint32_t kPropertyWriteWithoutResponse = 0x04;
inline constexpr std::uint32_t kPropertyWrite = 0x08;
inline constexpr std::uint32_t kPropertyNotify = 0x10;
inline constexpr std::uint32_t kPropertyIndicate = 0x20;
inline constexpr std::uint32_t kPropertyAuthenticatedSignedWrites = 0x40;
inline constexpr std::uint32_t kPropertyExtendedProperties = 0x80;
inline constexpr std::uint32_t kPropertyNotifyEncryptionRequired = 0x100;
inline constexpr std::uint32_t kPropertyIndicateEncryptionRequired = 0x200;

// Attribute permission bits.
inline constexpr std::uint32_t kPermissionReadable = 0x01;
inline constexpr std::uint32_t kPermissionWriteable = 0x02;
inline constexpr std::uint32_t kPermissionReadEncryptionRequired = 0x04;
inline constexpr std::uint32_t kPermissionWriteEncryptionRequired = 0x08;

// ATT result codes a request is answered with.
inline constexpr std::uint8_t kAttSuccess = 0;
inline constexpr std::uint8_t kAttInvalidHandle = 1;
inline constexpr std::uint8_t kAttRequestNotSupported = 6;
inline constexpr std::uint8_t kAttInvalidOffset = 7;
inline constexpr std::uint8_t kAttUnlikelyError = 14;

// A Bluetooth UUID as the framework keeps it: 128 bits, written in its short form when it lies
// on the Bluetooth base UUID.
class Uuid {
 public:
  // The UUID of a text of 4, 8 or 36 hexadecimal characters (either case); nullptr otherwise.
  static std::shared_ptr<const Uuid> with_string(std::string_view text);

  // The framework's own text, upper case: 4 or 8 digits for a UUID on the Bluetooth base
  // (0000xxxx-0000-1000-8000-00805F9B34FB), otherwise the 36-character form.
  std::string uuid_string() const;
  const std::array<std::uint8_t, 16>& bytes() const { return bytes_; }
  bool operator==(const Uuid& other) const { return bytes_ == other.bytes_; }

 private:
  explicit Uuid(const std::array<std::uint8_t, 16>& bytes) : bytes_(bytes) {}
  std::array<std::uint8_t, 16> bytes_;
};

class Service;

class Descriptor {
 public:
  Descriptor(std::shared_ptr<const Uuid> type, std::optional<Bytes> value)
      : type_(std::move(type)), value_(std::move(value)) {}
  const std::shared_ptr<const Uuid>& uuid() const { return type_; }
  const std::optional<Bytes>& value() const { return value_; }

 private:
  std::shared_ptr<const Uuid> type_;
  std::optional<Bytes> value_;
};

// A characteristic to publish. A characteristic made with a value is served by the system
// itself (reads never reach the delegate); one without a value is served by the delegate.
class Characteristic {
 public:
  Characteristic(std::shared_ptr<const Uuid> type, std::uint32_t properties,
                 std::optional<Bytes> value, std::uint32_t permissions)
      : type_(std::move(type)),
        properties_(properties),
        permissions_(permissions),
        value_(std::move(value)) {}

  const std::shared_ptr<const Uuid>& uuid() const { return type_; }
  std::uint32_t properties() const { return properties_; }
  std::uint32_t permissions() const { return permissions_; }
  const std::optional<Bytes>& value() const { return value_; }
  void set_descriptors(std::vector<std::shared_ptr<Descriptor>> descriptors);
  std::vector<std::shared_ptr<Descriptor>> descriptors() const;
  // The service that holds the characteristic; nullptr once that service is gone (the link is
  // weak, as on the Mac).
  std::shared_ptr<Service> service() const;

 private:
  friend class Service;
  std::shared_ptr<const Uuid> type_;
  std::uint32_t properties_;
  std::uint32_t permissions_;
  std::optional<Bytes> value_;
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<Descriptor>> descriptors_;
  std::weak_ptr<Service> service_;
};

class Service : public std::enable_shared_from_this<Service> {
 public:
  Service(std::shared_ptr<const Uuid> type, bool primary)
      : type_(std::move(type)), primary_(primary) {}

  const std::shared_ptr<const Uuid>& uuid() const { return type_; }
  bool primary() const { return primary_; }
  // Holds the characteristics and makes itself their service.
  void set_characteristics(std::vector<std::shared_ptr<Characteristic>> characteristics);
  // nullopt while the characteristics were never set.
  std::optional<std::vector<std::shared_ptr<Characteristic>>> characteristics() const;

 private:
  std::shared_ptr<const Uuid> type_;
  bool primary_;
  mutable std::mutex mutex_;
  std::optional<std::vector<std::shared_ptr<Characteristic>>> characteristics_;
};

// A remote device connected to the peripheral.
class Central {
 public:
  explicit Central(std::string identifier) : identifier_(std::move(identifier)) {}
  // The central's identifier as 36 upper-case characters.
  const std::string& identifier_string() const { return identifier_; }

 private:
  std::string identifier_;
};

// One ATT read or write request. The system that made it learns the answer through `respond`
// of its manager; a request dropped unanswered is answered "unlikely error", so no central waits
// for ever.
class AttRequest {
 public:
  // The system's side: called once with the ATT code and the value set by then.
  using Answer = std::function<void(std::uint8_t code, const std::optional<Bytes>& value)>;

  AttRequest(std::shared_ptr<const Central> central, std::shared_ptr<Characteristic> characteristic,
             std::uint64_t offset, std::optional<Bytes> value, Answer answer);
  ~AttRequest();
  AttRequest(const AttRequest&) = delete;
  AttRequest& operator=(const AttRequest&) = delete;

  const std::shared_ptr<const Central>& central() const { return central_; }
  const std::shared_ptr<Characteristic>& characteristic() const { return characteristic_; }
  std::uint64_t offset() const { return offset_; }
  // The written bytes (nil for a read, or a write that carried none), or the value a read is
  // answered with once set.
  const std::optional<Bytes>& value() const { return value_; }
  void set_value(Bytes value) { value_ = std::move(value); }

  // The manager's side of `respond`: passes the answer on once; later calls do nothing.
  void answer(std::uint8_t code);

 private:
  std::shared_ptr<const Central> central_;
  std::shared_ptr<Characteristic> characteristic_;
  std::uint64_t offset_;
  std::optional<Bytes> value_;
  std::mutex mutex_;
  Answer answer_;
};

// The error a confirmation carries.
struct NsError {
  std::string localized_description;
};

// The advertising dictionary: each key present or absent.
struct AdvertisementData {
  std::optional<std::string> local_name;
  std::optional<std::vector<std::shared_ptr<const Uuid>>> service_uuids;
};

// A serial queue with one thread of its own, named after the label. Jobs run one at a time in
// the order posted.
class DispatchQueue {
 public:
  explicit DispatchQueue(std::string label);
  // Runs what is queued, then ends the thread.
  ~DispatchQueue();
  DispatchQueue(const DispatchQueue&) = delete;
  DispatchQueue& operator=(const DispatchQueue&) = delete;

  const std::string& label() const { return label_; }
  void async(std::function<void()> job);
  // Runs the job on the queue after everything posted before it, and waits for it.
  void sync(std::function<void()> job);

 private:
  void run();

  std::string label_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::function<void()>> jobs_;
  bool stopping_ = false;
  std::thread thread_;
};

class PeripheralManager;

// What the manager reports. Every method runs on the manager's dispatch queue.
class PeripheralManagerDelegate {
 public:
  virtual ~PeripheralManagerDelegate();
  virtual void did_update_state(PeripheralManager& manager) = 0;
  virtual void did_start_advertising(PeripheralManager& manager,
                                     const std::optional<NsError>& error) = 0;
  virtual void did_add_service(PeripheralManager& manager, const std::shared_ptr<Service>& service,
                               const std::optional<NsError>& error) = 0;
  virtual void did_subscribe(PeripheralManager& manager,
                             const std::shared_ptr<const Central>& central,
                             const std::shared_ptr<Characteristic>& characteristic) = 0;
  virtual void did_unsubscribe(PeripheralManager& manager,
                               const std::shared_ptr<const Central>& central,
                               const std::shared_ptr<Characteristic>& characteristic) = 0;
  virtual void did_receive_read(PeripheralManager& manager,
                                const std::shared_ptr<AttRequest>& request) = 0;
  // Several requests of one write; answering the first answers them all.
  virtual void did_receive_writes(PeripheralManager& manager,
                                  const std::vector<std::shared_ptr<AttRequest>>& requests) = 0;
  // The transmit queue has room again after `update_value` declined.
  virtual void ready_to_update_subscribers(PeripheralManager& manager) = 0;
  // Advertising stopped without a stop_advertising: the system dropped the advertisement (BlueZ
  // releases it when its adapter goes).
  virtual void did_stop_advertising(PeripheralManager& manager) = 0;
};

class PeripheralManager : public std::enable_shared_from_this<PeripheralManager> {
 public:
  virtual ~PeripheralManager();

  virtual ManagerState state() const = 0;
  // Confirmed through did_start_advertising.
  virtual void start_advertising(const AdvertisementData& data) = 0;
  virtual void stop_advertising() = 0;
  // Confirmed through did_add_service.
  virtual void add_service(const std::shared_ptr<Service>& service) = 0;
  // Notifies every subscribed central; false when the transmit queue is full (nothing sent).
  virtual bool update_value(const Bytes& value,
                            const std::shared_ptr<Characteristic>& characteristic) = 0;

  void respond(const std::shared_ptr<AttRequest>& request, std::uint8_t code) {
    request->answer(code);
  }

  // The manager holds its delegate weakly; a cleared delegate gets no further calls.
  void set_delegate(std::weak_ptr<PeripheralManagerDelegate> delegate);

 protected:
  PeripheralManager(std::weak_ptr<PeripheralManagerDelegate> delegate,
                    std::shared_ptr<DispatchQueue> queue);

  // Posts a delegate call on the queue. It runs only if, by then, the manager is alive and its
  // delegate is set and alive.
  void post(std::function<void(PeripheralManagerDelegate&, PeripheralManager&)> call);

 private:
  std::shared_ptr<DispatchQueue> queue_;
  mutable std::mutex mutex_;
  std::weak_ptr<PeripheralManagerDelegate> delegate_;
};

class BluetoothSystem {
 public:
  virtual ~BluetoothSystem();
  virtual Authorization authorization() const = 0;
  // A new manager calling the delegate on the queue; it reports its state once at the start.
  virtual std::shared_ptr<PeripheralManager> make_peripheral_manager(
      std::weak_ptr<PeripheralManagerDelegate> delegate, std::shared_ptr<DispatchQueue> queue) = 0;
};

// The process's system, made at the first call: BlueZ, followed on the system bus from then on
// whether or not the bus, BlueZ or an adapter is there yet.
std::shared_ptr<BluetoothSystem> system_bluetooth();

}  // namespace tavrinel::platform::cb
