#pragma once

// The one observable object that the popover's views watch: the last snapshot, whether the
// pairing code is revealed, and the QR picture of the pairing link.

#include "popover/image.h"
#include "popover/snapshot.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace tavrinel::popover {

// The published members; observers hear of each just before it is written, also when the new
// value equals the old.
enum class ModelMember { Snapshot, Revealed, Qr };

using QrMaker = std::function<std::optional<Image>(std::string_view text)>;

class Model {
 public:
  using Observer = std::function<void(ModelMember)>;

  // Removes its observer when dropped, so a view that goes away is never called again.
  class Subscription {
   public:
    Subscription() = default;
    Subscription(Subscription&&) noexcept = default;
    Subscription& operator=(Subscription&&) noexcept = default;
    ~Subscription();

   private:
    friend class Model;
    Subscription(std::weak_ptr<std::map<std::uint64_t, Observer>> observers, std::uint64_t id)
        : observers_(std::move(observers)), id_(id) {}
    std::weak_ptr<std::map<std::uint64_t, Observer>> observers_;
    std::uint64_t id_ = 0;
  };

  // `make_qr` makes the QR picture of a pairing link; the real one unless a test counts calls.
  explicit Model(QrMaker make_qr = {});

  [[nodiscard]] Subscription observe(Observer observer);

  // Takes a decoded snapshot: remakes the QR picture when the pairing link changed as text, then
  // stores the snapshot, every time.
  void apply(Snapshot snapshot);
  void set_revealed(bool revealed);

  const std::optional<Snapshot>& s() const { return s_; }
  bool revealed() const { return revealed_; }
  const std::optional<Image>& qr() const { return qr_; }
  const std::string& qr_link() const { return qr_link_; }

 private:
  void will_change(ModelMember member);

  QrMaker make_qr_;
  std::shared_ptr<std::map<std::uint64_t, Observer>> observers_;
  std::uint64_t next_id_ = 1;
  std::optional<Snapshot> s_;
  bool revealed_ = false;
  std::optional<Image> qr_;
  std::string qr_link_;
};

}  // namespace tavrinel::popover
