/*
 * Stands in for a radio by posting failures through the dispatch queue, so the application follows
 * its usual delegate path. A new manager reports its state once, and later requests to advertise
 * or add a service come back with the stored error text.
 */
#include "platform/corebluetooth/unavailable_bluetooth.h"

namespace tavrinel::platform::cb {

namespace {

class UnavailableManager : public PeripheralManager {
 public:
  UnavailableManager(std::weak_ptr<PeripheralManagerDelegate> delegate,
                     std::shared_ptr<DispatchQueue> queue, std::string error)
      : PeripheralManager(std::move(delegate), std::move(queue)), error_(std::move(error)) {}
  using PeripheralManager::post;

  ManagerState state() const override { return ManagerState::Unsupported; }

  void start_advertising(const AdvertisementData&) override {
    // The text is copied into the call, which runs later on the queue and so does not depend on
    // this object's member.
    post([error = error_](PeripheralManagerDelegate& delegate, PeripheralManager& manager) {
      delegate.did_start_advertising(manager, NsError{error});
    });
  }

  void stop_advertising() override {}

  void add_service(const std::shared_ptr<Service>& service) override {
    // Capturing the service keeps it alive until the delegate has been told.
    post(
        [service, error = error_](PeripheralManagerDelegate& delegate, PeripheralManager& manager) {
          delegate.did_add_service(manager, service, NsError{error});
        });
  }

  // Nobody can be subscribed: there is nothing to send.
  bool update_value(const Bytes&, const std::shared_ptr<Characteristic>&) override { return true; }

 private:
  std::string error_;
};

}  // namespace

std::shared_ptr<PeripheralManager> UnavailableBluetooth::make_peripheral_manager(
    std::weak_ptr<PeripheralManagerDelegate> delegate, std::shared_ptr<DispatchQueue> queue) {
  auto manager =
      std::make_shared<UnavailableManager>(std::move(delegate), std::move(queue), error_);
  // Prompts the delegate to read state(), which is always Unsupported.
  manager->post([](PeripheralManagerDelegate& d, PeripheralManager& m) { d.did_update_state(m); });
  return manager;
}

}  // namespace tavrinel::platform::cb
