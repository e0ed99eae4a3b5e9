/*
 * Turns each application call into a request that carries a one-shot reply, queues it for the
 * manager thread, and suspends the caller until the reply arrives. `create` comes first: it checks
 * the authorization, makes the queue and, for the host's first caller, starts the thread that
 * drains it. A refused request and a reply that never comes both end as the same "channel closed"
 * error, while the outcome of the operation itself passes through untouched. The remaining
 * functions map the package's enums to the system's bits and codes, and build the system's
 * characteristic from a plain description.
 */
#include "vendor/vesselink/src/peripheral/corebluetooth/mod.h"

#include "vendor/vesselink/src/peripheral/corebluetooth/peripheral_manager.h"

namespace vesselink {

namespace rt = tavrinel::rt;

std::uint32_t property_bit(CharProperty property) {
  switch (property) {
    case CharProperty::Broadcast:
      return cb::kPropertyBroadcast;
    case CharProperty::Read:
      return cb::kPropertyRead;
    case CharProperty::WriteWithoutResponse:
      return cb::kPropertyWriteWithoutResponse;
    case CharProperty::Write:
      return cb::kPropertyWrite;
    case CharProperty::AuthenticatedSignedWrites:
      return cb::kPropertyAuthenticatedSignedWrites;
    case CharProperty::Notify:
      return cb::kPropertyNotify;
    case CharProperty::NotifyEncryptionRequired:
      return cb::kPropertyNotifyEncryptionRequired;
    case CharProperty::Indicate:
      return cb::kPropertyIndicate;
    case CharProperty::IndicateEncryptionRequired:
      return cb::kPropertyIndicateEncryptionRequired;
    case CharProperty::ExtendedProperties:
      return cb::kPropertyExtendedProperties;
  }
  // Reached only by a value outside the enumerators, such as one made by a cast. Zero adds nothing
  // when the results are ORed into a mask.
  return 0;
}

std::uint32_t permission_bit(AttrPermission permission) {
  switch (permission) {
    case AttrPermission::Readable:
      return cb::kPermissionReadable;
    case AttrPermission::Writeable:
      return cb::kPermissionWriteable;
    case AttrPermission::ReadEncryptionRequired:
      return cb::kPermissionReadEncryptionRequired;
    case AttrPermission::WriteEncryptionRequired:
      return cb::kPermissionWriteEncryptionRequired;
  }
  return 0;
}

std::uint8_t att_code(AttResult result) {
  switch (result) {
    case AttResult::Success:
      return cb::kAttSuccess;
    case AttResult::InvalidHandle:
      return cb::kAttInvalidHandle;
    case AttResult::RequestNotSupported:
      return cb::kAttRequestNotSupported;
    case AttResult::InvalidOffset:
      return cb::kAttInvalidOffset;
    case AttResult::UnlikelyError:
      return cb::kAttUnlikelyError;
  }
  // A value outside the enumerators still needs an answer for the central, so it is reported as an
  // error and never as success.
  return cb::kAttUnlikelyError;
}

std::string_view kind_name(VesselinkErrorKind kind) {
  switch (kind) {
    case VesselinkErrorKind::CoreBluetooth:
      return "CoreBluetooth";
    case VesselinkErrorKind::PermissionDenied:
      return "PermissionDenied";
    case VesselinkErrorKind::ChannelError:
      return "ChannelError";
  }
  return "ChannelError";
}

// `kind` has no initializer of its own, so without this a default-made error would hold an
// indeterminate kind.
VesselinkError::VesselinkError() : kind(VesselinkErrorKind::ChannelError) {}
VesselinkError::VesselinkError(VesselinkErrorKind kind, std::string message)
    : kind(kind), message(std::move(message)) {}
VesselinkError::VesselinkError(const VesselinkError& other) = default;
VesselinkError::VesselinkError(VesselinkError&& other) noexcept = default;
VesselinkError& VesselinkError::operator=(const VesselinkError& other) = default;
VesselinkError& VesselinkError::operator=(VesselinkError&& other) noexcept = default;
VesselinkError::~VesselinkError() = default;

VesselinkError VesselinkError::make(std::string message, VesselinkErrorKind kind) {
  return VesselinkError(kind, std::move(message));
}

std::string VesselinkError::kind_text() const {
  return "<Vesselink " + std::string(kind_name(kind)) + " Error>";
}

std::string VesselinkError::display() const {
  return "**Vesselink " + std::string(kind_name(kind)) + " Error**\n\n\t" + kind_text() +
         ":\n\t\t" + message;
}

Host::Host(std::shared_ptr<cb::BluetoothSystem> system,
           std::chrono::milliseconds confirmation_limit)
    : system_(std::move(system)), confirmation_limit_(confirmation_limit) {}

Host& Host::process() {
  // Built on the first call and shared by every later one, so all peripherals made with the
  // default host compete for the same claim flag and at most one of them starts a thread.
  static Host host(cb::system_bluetooth());
  return host;
}

namespace {

VesselinkError channel_closed() {
  return VesselinkError::make(std::string(kChannelClosed), VesselinkErrorKind::ChannelError);
}

}  // namespace

VesselinkResult<Peripheral> Peripheral::create(rt::Sender<BleEvent> events, Host& host) {
  // Checked before the claim below: a refused call leaves the manager unclaimed, and a later call
  // can still start the thread once access is granted. Every state other than these two goes on.
  const auto authorization = host.system()->authorization();
  if (authorization == cb::Authorization::Restricted ||
      authorization == cb::Authorization::Denied) {
    // The text depends on the kind, so the error is made with an empty message first and then
    // filled with "<Vesselink PermissionDenied Error>".
    VesselinkError error(VesselinkErrorKind::PermissionDenied, {});
    error.message = error.kind_text();
    return error;
  }
  auto [sender, receiver] = rt::channel<BleRequest>(kRequestQueueCapacity);
  // Only the first peripheral gets the manager thread; a later one keeps a queue nobody reads.
  if (host.claim_manager()) {
    // Both `events` and `receiver` move into the thread only here. When the claim fails they end
    // with this call, so that later caller's event sender is never used.
    start_manager_thread(host.system(), std::move(events), std::move(receiver),
                         host.confirmation_limit());
  }
  return Peripheral(std::move(sender));
}

template <class T>
rt::Task<VesselinkResult<T>> Peripheral::ask(BleRequest request,
                                             rt::OneshotReceiver<VesselinkResult<T>> reply) {
  // Copies the sender into the coroutine's own frame. From here on no member is touched, so the
  // waits below do not depend on the `Peripheral` staying in place.
  auto requests = requests_;
  const bool queued = co_await requests.send(std::move(request));
  if (!queued) {
    co_return channel_closed();
  }
  // There is no time limit on this side: how long a caller waits is decided by whoever holds the
  // reply.
  auto answer = co_await reply.receive(std::chrono::milliseconds::max());
  // Any status but Value gives the same error as a refused send, so "channel closed" does not tell
  // a caller whether the request had been taken up.
  if (answer.first != rt::OneshotStatus::Value) {
    co_return channel_closed();
  }
  co_return std::move(*answer.second);
}

rt::Task<VesselinkResult<bool>> Peripheral::is_powered() {
  // The sending half travels inside the request and the receiving half stays with the caller. Each
  // operation below follows this pattern, with the reply type matching the one given to `ask`.
  auto [reply, answer] = rt::oneshot<VesselinkResult<bool>>();
  BleRequest request{BleRequest::IsPowered{std::move(reply)}};
  co_return co_await ask<bool>(std::move(request), std::move(answer));
}

rt::Task<VesselinkResult<void>> Peripheral::start_advertising(std::string local_name,
                                                              std::vector<Uuid> service_uuids) {
  auto [reply, answer] = rt::oneshot<VesselinkResult<void>>();
  BleRequest request{BleRequest::StartAdvertising{std::move(local_name), std::move(service_uuids),
                                                  std::move(reply)}};
  co_return co_await ask<void>(std::move(request), std::move(answer));
}

rt::Task<VesselinkResult<void>> Peripheral::stop_advertising() {
  auto [reply, answer] = rt::oneshot<VesselinkResult<void>>();
  BleRequest request{BleRequest::StopAdvertising{std::move(reply)}};
  co_return co_await ask<void>(std::move(request), std::move(answer));
}

rt::Task<VesselinkResult<void>> Peripheral::add_service(const GattService& service) {
  auto [reply, answer] = rt::oneshot<VesselinkResult<void>>();
  // The request takes its own copy, because the manager thread works on it independently of the
  // caller. As the parameter is a reference, the service must stay alive until this line has run;
  // awaiting the task at once ensures that.
  BleRequest request{BleRequest::AddService{service, std::move(reply)}};
  co_return co_await ask<void>(std::move(request), std::move(answer));
}

rt::Task<VesselinkResult<void>> Peripheral::update_characteristic(
    Uuid characteristic, Bytes value, std::chrono::steady_clock::time_point give_up_at) {
  auto [reply, answer] = rt::oneshot<VesselinkResult<void>>();
  // The limit is a point in time, not a duration, so time spent in the queue counts against it.
  // `ask` does not look at it; it takes effect only where the request is carried out.
  BleRequest request{BleRequest::UpdateCharacteristic{characteristic, std::move(value), give_up_at,
                                                      std::move(reply)}};
  co_return co_await ask<void>(std::move(request), std::move(answer));
}

std::shared_ptr<cb::Characteristic> to_cb_characteristic(const GattCharacteristic& characteristic) {
  // Bits are ORed, so order and duplicates do not matter and an empty list gives 0. The default
  // list gives kPropertyRead | kPropertyWrite | kPropertyNotify.
  std::uint32_t properties = 0;
  for (const auto property : characteristic.properties) {
    properties |= property_bit(property);
  }
  std::uint32_t permissions = 0;
  for (const auto permission : characteristic.permissions) {
    permissions |= permission_bit(permission);
  }
  // The optional is passed on as it is, which keeps an absent value distinct from an empty one.
  auto made = std::make_shared<cb::Characteristic>(uuid_to_cbuuid(characteristic.uuid), properties,
                                                   characteristic.value, permissions);
  std::vector<std::shared_ptr<cb::Descriptor>> descriptors;
  for (const auto& descriptor : characteristic.descriptors) {
    descriptors.push_back(
        std::make_shared<cb::Descriptor>(uuid_to_cbuuid(descriptor.uuid), descriptor.value));
  }
  made->set_descriptors(std::move(descriptors));
  return made;
}

}  // namespace vesselink
