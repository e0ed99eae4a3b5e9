/*
 * Tells observers of a change before writing it, so one that reads the announced member during the
 * call still gets the old value.
 */
#include "popover/model.h"

#include "popover/qr_image.h"

#include <vector>

namespace tavrinel::popover {

Model::Subscription::~Subscription() {
  // The map is held weakly, so a moved-from subscription, or one that outlives its model, erases
  // nothing.
  if (auto observers = observers_.lock()) {
    observers->erase(id_);
  }
}

Model::Model(QrMaker make_qr)
    : make_qr_(make_qr ? std::move(make_qr) : QrMaker(make_qr_image)),
      observers_(std::make_shared<std::map<std::uint64_t, Observer>>()) {}

Model::Subscription Model::observe(Observer observer) {
  std::uint64_t id = next_id_++;
  observers_->emplace(id, std::move(observer));
  return Subscription(observers_, id);
}

void Model::will_change(ModelMember member) {
  // An observer may drop its own or another subscription while it is told: tell a copy.
  std::vector<Observer> observers;
  observers.reserve(observers_->size());
  for (const auto& [id, observer] : *observers_) {
    observers.push_back(observer);
  }
  for (const Observer& observer : observers) {
    observer(member);
  }
}

void Model::apply(Snapshot snapshot) {
  // A first snapshot with an empty link equals the initial qr_link_, so it makes no picture and
  // sends only the Snapshot notice.
  if (snapshot.pair_link != qr_link_) {
    qr_link_ = snapshot.pair_link;
    std::optional<Image> qr = make_qr_(qr_link_);
    will_change(ModelMember::Qr);
    qr_ = std::move(qr);
  }
  will_change(ModelMember::Snapshot);
  s_ = std::move(snapshot);
}

void Model::set_revealed(bool revealed) {
  will_change(ModelMember::Revealed);
  revealed_ = revealed;
}

}  // namespace tavrinel::popover
