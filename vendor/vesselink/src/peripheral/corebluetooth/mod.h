#pragma once

// Vesselink: the helper's Bluetooth LE peripheral package. The application makes one
// `Peripheral`, awaits its operations (power state, publishing a GATT service, advertising,
// notifying a characteristic's new value), and receives what centrals do and every change of the
// radio's state as `BleEvent` values on a queue of its own. One manager thread per process owns
// the system's peripheral manager (peripheral_manager.h); the system reports through the
// package's delegate (peripheral_delegate.h).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/corebluetooth/core_bluetooth.h"
#include "src/result.h"
#include "src/runtime/channel.h"
#include "src/runtime/oneshot.h"
#include "src/runtime/task.h"
#include "vendor/vesselink/src/uuid.h"

namespace vesselink {

using Bytes = std::vector<std::uint8_t>;

enum class CharProperty {
  Broadcast,
  Read,
  WriteWithoutResponse,
  Write,
  AuthenticatedSignedWrites,
  Notify,
  NotifyEncryptionRequired,
  Indicate,
  IndicateEncryptionRequired,
  ExtendedProperties,
};

enum class AttrPermission { Readable, Writeable, ReadEncryptionRequired, WriteEncryptionRequired };

// The system's bit for each value.
std::uint32_t property_bit(CharProperty property);
std::uint32_t permission_bit(AttrPermission permission);

struct GattDescriptor {
  Uuid uuid;
  std::optional<Bytes> value;
};

struct GattCharacteristic {
  Uuid uuid;
  std::vector<CharProperty> properties{CharProperty::Read, CharProperty::Write,
                                       CharProperty::Notify};
  std::vector<AttrPermission> permissions{AttrPermission::Readable, AttrPermission::Writeable};
  // Handed to the system when the characteristic is made; absent gives none.
  std::optional<Bytes> value;
  std::vector<GattDescriptor> descriptors;
};

struct GattService {
  Uuid uuid;
  bool primary = false;
  std::vector<GattCharacteristic> characteristics;
};

// Who asks about which attribute.
struct GattRequest {
  std::string central;  // the central's identifier, 36 characters
  Uuid service;
  Uuid characteristic;
};

enum class AttResult { Success, InvalidHandle, RequestNotSupported, InvalidOffset, UnlikelyError };

// The ATT error code each result is answered with.
std::uint8_t att_code(AttResult result);

struct ReadResponse {
  Bytes value;
  AttResult result = AttResult::Success;
};

// Each carries one answer back; dropping it unanswered answers InvalidHandle.
using ReadResponder = tavrinel::rt::OneshotSender<ReadResponse>;
using WriteResponder = tavrinel::rt::OneshotSender<AttResult>;

struct BleEvent {
  // The manager's state; `powered` when it is "powered on".
  struct StateUpdate {
    bool powered = false;
  };
  struct SubscriptionUpdate {
    GattRequest request;
    bool subscribed = false;
  };
  // A central reads from `offset`; the answer holds the bytes from there.
  struct ReadRequest {
    GattRequest request;
    std::uint64_t offset = 0;
    ReadResponder responder;
  };
  // A central writes `value` at `offset`: one event per write.
  struct WriteRequest {
    GattRequest request;
    Bytes value;
    std::uint64_t offset = 0;
    WriteResponder responder;
  };
  // The system stopped advertising by itself (BlueZ released the advertisement): advertising
  // is no longer running although no stop was asked for.
  struct AdvertisingStopped {};

  std::variant<StateUpdate, SubscriptionUpdate, ReadRequest, WriteRequest, AdvertisingStopped> kind;
};

enum class VesselinkErrorKind { CoreBluetooth, PermissionDenied, ChannelError };

// The kind's name: "CoreBluetooth", "PermissionDenied" or "ChannelError".
std::string_view kind_name(VesselinkErrorKind kind);

struct VesselinkError {
  VesselinkError();
  VesselinkError(VesselinkErrorKind kind, std::string message);
  // Out of line: GCC 12 warns falsely of an uninitialized string when moves of a result holding
  // this error are inlined in optimised sanitizer builds.
  VesselinkError(const VesselinkError& other);
  VesselinkError(VesselinkError&& other) noexcept;
  VesselinkError& operator=(const VesselinkError& other);
  VesselinkError& operator=(VesselinkError&& other) noexcept;
  ~VesselinkError();

  VesselinkErrorKind kind;
  std::string message;

  static VesselinkError make(std::string message, VesselinkErrorKind kind);
  // "<Vesselink {name} Error>".
  std::string kind_text() const;
  // "**Vesselink {name} Error**\n\n\t{kind text}:\n\t\t{message}".
  std::string display() const;
};

inline constexpr std::string_view kChannelClosed = "channel closed";
inline constexpr std::string_view kTimeoutWaiting = "Timeout waiting for event";
inline constexpr std::string_view kAlreadyInProgress = "Already in progress";
inline constexpr std::string_view kChannelErrorWhileWaiting = "Channel error while waiting: ";

template <class T>
using VesselinkResult = tavrinel::Result<T, VesselinkError>;

template <class T>
using Reply = tavrinel::rt::OneshotSender<VesselinkResult<T>>;

// What an operation hands to the manager thread.
struct BleRequest {
  struct IsPowered {
    Reply<bool> reply;
  };
  struct StartAdvertising {
    std::string local_name;
    std::vector<Uuid> service_uuids;
    Reply<void> reply;
  };
  struct StopAdvertising {
    Reply<void> reply;
  };
  struct AddService {
    GattService service;
    Reply<void> reply;
  };
  struct UpdateCharacteristic {
    Uuid characteristic;
    Bytes value;
    // The caller's own limit: the value is never offered at or after it, so a caller that has
    // given up never sees its value sent later.
    std::chrono::steady_clock::time_point give_up_at;
    Reply<void> reply;
  };

  std::variant<IsPowered, StartAdvertising, StopAdvertising, AddService, UpdateCharacteristic> kind;
};

inline constexpr std::size_t kRequestQueueCapacity = 256;

// What the package runs on: the Bluetooth system, the longest wait for a confirmation, and the
// one manager thread it may start.
class Host {
 public:
  static constexpr std::chrono::milliseconds kConfirmationLimit{5000};

  explicit Host(std::shared_ptr<cb::BluetoothSystem> system,
                std::chrono::milliseconds confirmation_limit = kConfirmationLimit);
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  // The process's own: the system chosen at run time, and the 5 s wait.
  static Host& process();

  const std::shared_ptr<cb::BluetoothSystem>& system() const { return system_; }
  std::chrono::milliseconds confirmation_limit() const { return confirmation_limit_; }
  // True for the first caller only: the manager thread is started once.
  bool claim_manager() { return !manager_claimed_.exchange(true); }

 private:
  std::shared_ptr<cb::BluetoothSystem> system_;
  std::chrono::milliseconds confirmation_limit_;
  std::atomic<bool> manager_claimed_{false};
};

class Peripheral {
 public:
  // Fails with PermissionDenied when the app's Bluetooth authorization is restricted or denied.
  // A second peripheral of the same host is made, but none of its operations reaches a manager.
  static VesselinkResult<Peripheral> create(tavrinel::rt::Sender<BleEvent> events,
                                            Host& host = Host::process());

  tavrinel::rt::Task<VesselinkResult<bool>> is_powered();
  // Answered when the system confirms that advertising started.
  tavrinel::rt::Task<VesselinkResult<void>> start_advertising(std::string local_name,
                                                              std::vector<Uuid> service_uuids);
  tavrinel::rt::Task<VesselinkResult<void>> stop_advertising();
  // Answered when the system confirms that the service was added.
  tavrinel::rt::Task<VesselinkResult<void>> add_service(const GattService& service);
  // Notifies every subscribed central; success also when no added service holds the UUID. A
  // value the system declines is offered again when it has room, until the confirmation limit
  // or `give_up_at`, whichever comes first.
  tavrinel::rt::Task<VesselinkResult<void>> update_characteristic(
      Uuid characteristic, Bytes value,
      std::chrono::steady_clock::time_point give_up_at =
          std::chrono::steady_clock::time_point::max());

 private:
  explicit Peripheral(tavrinel::rt::Sender<BleRequest> requests) : requests_(std::move(requests)) {}

  template <class T>
  tavrinel::rt::Task<VesselinkResult<T>> ask(
      BleRequest request, tavrinel::rt::OneshotReceiver<VesselinkResult<T>> reply);

  tavrinel::rt::Sender<BleRequest> requests_;
};

// The system's characteristic for `characteristic`, with its descriptors.
std::shared_ptr<cb::Characteristic> to_cb_characteristic(const GattCharacteristic& characteristic);

}  // namespace vesselink
