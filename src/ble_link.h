#pragma once

// Bluetooth LE links: one phone session carried over the helper's GATT service. A phone writes
// fragments (flags, a link id of its choosing, a piece of the message) to the write
// characteristic; the helper joins them into whole JSON texts for the link's session and cuts
// every reply into notifications tagged with the same link id. This file has the framing, the
// info characteristic's value, the link table and what the service does with the centrals'
// subscriptions, reads and writes. Everything here runs on the Bluetooth LE service's one task
// (src/ble.h); each link adds its session and its output pump as tasks of their own.

#include <boost/asio/any_io_executor.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "src/runtime/channel.h"
#include "src/runtime/task.h"
#include "src/session.h"
#include "vendor/vesselink/src/peripheral/corebluetooth/mod.h"

namespace tavrinel {

// The helper's GATT service and its three characteristics.
inline constexpr std::string_view kBleServiceUuid = "6f2a0001-5b1e-4a8a-9c3e-2d7b1e0c4a11";
inline constexpr std::string_view kBleWriteUuid = "6f2a0002-5b1e-4a8a-9c3e-2d7b1e0c4a11";
inline constexpr std::string_view kBleNotifyUuid = "6f2a0003-5b1e-4a8a-9c3e-2d7b1e0c4a11";
inline constexpr std::string_view kBleInfoUuid = "6f2a0004-5b1e-4a8a-9c3e-2d7b1e0c4a11";

const vesselink::Uuid& ble_service_uuid();
const vesselink::Uuid& ble_write_uuid();
const vesselink::Uuid& ble_notify_uuid();
const vesselink::Uuid& ble_info_uuid();

// Flags byte and link id in front of every fragment and notification.
inline constexpr std::size_t kBleHeaderSize = 5;
// Text bytes in every notification but a message's last.
inline constexpr std::size_t kBleChunkSize = 155;
// The longest message a phone may send; one byte more closes the link.
inline constexpr std::size_t kBleMessageLimit = 65536;
// Live links over all centrals.
inline constexpr std::size_t kBleLinkLimit = 4;
// Outgoing texts of all links waiting to be notified.
inline constexpr std::size_t kBleNotifyQueueCapacity = 128;

using BleBytes = std::vector<std::uint8_t>;

// Writes one line (the line break is added) on standard error, or where a test wants it.
using BleLog = std::function<void(std::string_view line)>;
BleLog stderr_ble_log();

// What runs the session of one link; the helper always uses `run_session`.
using BleSessionRunner = std::function<rt::Task<void>(SessionLink)>;

// One text of a link's session on its way to the notify characteristic.
struct BleOutgoing {
  std::uint32_t link_id = 0;
  std::string text;
};

// One entry of the link table.
struct BleLink {
  std::string central;  // the central that opened the link
  BleBytes buffer;      // the message being reassembled
  rt::Sender<std::string> incoming;
  std::uint64_t serial = 0;  // the service's counter for this link; the first link has 1
};

using BleLinkTable = std::map<std::uint32_t, BleLink>;

// One value written to the write characteristic.
struct BleFragment {
  bool last = false;  // bit 0 of the flags
  std::uint32_t link_id = 0;
  std::span<const std::uint8_t> payload;
};

// The fragment in `value`; nothing when it holds fewer than 5 bytes.
std::optional<BleFragment> parse_fragment(std::span<const std::uint8_t> value);

// The notifications of one message: ceil(n / 155) values of a flag byte (1 on the last), the
// link id little-endian and up to 155 text bytes. None for an empty text.
std::vector<BleBytes> notification_chunks(std::uint32_t link_id, std::string_view text);

// {"name":…,"os":"macos","v":2}, members in this order.
std::string ble_info_text(std::string_view computer_name);

// The first 8 characters of a central's identifier (all of it when shorter).
std::string short_central_id(std::string_view central);

// 8 lower-case hexadecimal digits.
std::string link_id_text(std::uint32_t link_id);

// The link with the smallest serial; nothing for an empty table.
std::optional<std::uint32_t> oldest_link(const BleLinkTable& links);

// The link's output pump: puts each text of the session on the notify queue, tagged with the
// link id, waiting while that queue is full. Ends when the session's queue is closed and empty
// or the notify queue is closed.
rt::Task<void> forward_link_output(rt::Receiver<std::string> outgoing,
                                   rt::Sender<BleOutgoing> notify, std::uint32_t link_id);

// Makes the link's two queues, starts its pump and its "bluetooth" session as detached tasks on
// strands of their own of the executor's io_context, and returns the table entry.
BleLink start_ble_link(const boost::asio::any_io_executor& executor,
                       std::shared_ptr<const SessionContext> ctx, std::string central,
                       std::uint32_t link_id, std::uint64_t serial, rt::Sender<BleOutgoing> notify,
                       const BleSessionRunner& run);

// The link table with what the service does with the centrals' subscriptions, reads and writes.
class BleLinks {
 public:
  BleLinks(boost::asio::any_io_executor executor, std::shared_ptr<const SessionContext> ctx,
           rt::Sender<BleOutgoing> notify, BleSessionRunner run, BleLog log);

  void on_subscription(const vesselink::BleEvent::SubscriptionUpdate& update);
  // Answers at once: the info text from the offset on, or an empty value; always Success.
  void on_read(vesselink::BleEvent::ReadRequest& request);
  // Answers Success at once, then reassembles; links start only while `allowed`.
  void on_write(vesselink::BleEvent::WriteRequest& request, bool allowed);

  bool contains(std::uint32_t link_id) const { return links_.contains(link_id); }
  std::size_t size() const { return links_.size(); }
  // The bytes of unfinished messages held over all links.
  std::size_t buffered_bytes() const;
  // Dropping a link closes its session's incoming queue, which ends the session.
  void drop(std::uint32_t link_id) { links_.erase(link_id); }
  void drop_all() { links_.clear(); }

 private:
  boost::asio::any_io_executor executor_;
  std::shared_ptr<const SessionContext> ctx_;
  rt::Sender<BleOutgoing> notify_;
  BleSessionRunner run_;
  BleLog log_;
  BleLinkTable links_;
  std::uint64_t serial_ = 0;
};

}  // namespace tavrinel
