/*
 * Carries text messages between phones and sessions over small Bluetooth LE values. A write is
 * parsed into a fragment and gathered in its link's buffer; the last fragment sends the whole text
 * to that link's session, and a fragment with an unknown id starts a new link first. Replies go
 * from the session through a forwarding task into one notify queue shared by the links, whose
 * reader cuts them into chunks. The link table holds the sending end of each session's input, so
 * erasing an entry is how a link is closed.
 */
#include "src/ble_link.h"

#include <boost/asio/co_spawn.hpp>

#include <algorithm>
#include <cstdio>
#include <utility>

#include <nlohmann/json.hpp>

#include "src/error_line.h"
#include "src/runtime/panic.h"
#include "src/runtime/runtime.h"
#include "src/utf8_text.h"

namespace tavrinel {
namespace {

namespace asio = boost::asio;

constexpr std::uint8_t kLastFlag = 0x01;
constexpr std::size_t kShortCentralLength = 8;

// The result refers into the argument, so callers copy it into their static before the temporary
// optional is gone.
const vesselink::Uuid& parsed(const std::optional<vesselink::Uuid>& uuid) {
  if (!uuid) {
    panic("a built-in Bluetooth LE UUID does not parse");
  }
  return *uuid;
}

bool valid_utf8(std::string_view text) {
  while (!text.empty()) {
    const DecodedScalar decoded = decode_utf8_scalar(text);
    if (!decoded.valid) {
      return false;
    }
    text.remove_prefix(decoded.length);
  }
  return true;
}

// Lowest byte first, the order parse_fragment reads: 0x01020304 goes out as 04 03 02 01.
void put_link_id(BleBytes& out, std::uint32_t link_id) {
  for (int shift = 0; shift < 32; shift += 8) {
    out.push_back(static_cast<std::uint8_t>(link_id >> shift));
  }
}

void report_if_failed(std::exception_ptr error) {
  if (error) {
    report_escaped_exception(error);
  }
}

}  // namespace

const vesselink::Uuid& ble_service_uuid() {
  static const vesselink::Uuid uuid = parsed(vesselink::Uuid::parse(kBleServiceUuid));
  return uuid;
}

const vesselink::Uuid& ble_write_uuid() {
  static const vesselink::Uuid uuid = parsed(vesselink::Uuid::parse(kBleWriteUuid));
  return uuid;
}

const vesselink::Uuid& ble_notify_uuid() {
  static const vesselink::Uuid uuid = parsed(vesselink::Uuid::parse(kBleNotifyUuid));
  return uuid;
}

const vesselink::Uuid& ble_info_uuid() {
  static const vesselink::Uuid uuid = parsed(vesselink::Uuid::parse(kBleInfoUuid));
  return uuid;
}

BleLog stderr_ble_log() {
  return [](std::string_view line) { write_error_line(line); };
}

std::optional<BleFragment> parse_fragment(std::span<const std::uint8_t> value) {
  // A header with nothing after it is accepted and gives an empty payload, which can still carry
  // the last flag.
  if (value.size() < kBleHeaderSize) {
    return std::nullopt;
  }
  BleFragment fragment;
  fragment.last = (value[0] & kLastFlag) != 0;
  for (std::size_t i = 0; i < 4; ++i) {
    fragment.link_id |= static_cast<std::uint32_t>(value[1 + i]) << (8 * i);
  }
  // A view into `value`, not a copy: the fragment must not outlive the bytes it was parsed from.
  fragment.payload = value.subspan(kBleHeaderSize);
  return fragment;
}

// Empty text gives no chunks, so nothing is notified for it.
std::vector<BleBytes> notification_chunks(std::uint32_t link_id, std::string_view text) {
  std::vector<BleBytes> chunks;
  chunks.reserve((text.size() + kBleChunkSize - 1) / kBleChunkSize);
  for (std::size_t start = 0; start < text.size(); start += kBleChunkSize) {
    const std::size_t length = std::min(kBleChunkSize, text.size() - start);
    BleBytes chunk;
    chunk.reserve(kBleHeaderSize + length);
    // The flag goes on the chunk that reaches the end of the text. A text of exactly two chunk
    // sizes gives two chunks, the second flagged, with no empty one after it.
    chunk.push_back(start + length == text.size() ? kLastFlag : 0);
    put_link_id(chunk, link_id);
    chunk.insert(chunk.end(), text.begin() + static_cast<std::ptrdiff_t>(start),
                 text.begin() + static_cast<std::ptrdiff_t>(start + length));
    chunks.push_back(std::move(chunk));
  }
  return chunks;
}

std::string ble_info_text(std::string_view computer_name) {
  nlohmann::ordered_json info;
  info["name"] = std::string(computer_name);
  info["os"] = "macos";
  info["v"] = 2;
  // A computer name that is not valid UTF-8 would make a plain dump throw; here its bad bytes
  // become replacement characters.
  return info.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string short_central_id(std::string_view central) {
  // Characters, not bytes: a central's identifier is ASCII on every system we know, but a cut
  // must never split a character of one that is not.
  std::size_t end = 0;
  for (std::size_t count = 0; count < kShortCentralLength && end < central.size(); ++count) {
    end += decode_utf8_scalar(central.substr(end)).length;
  }
  return std::string(central.substr(0, end));
}

std::string link_id_text(std::uint32_t link_id) {
  // Eight digits and the closing zero: 0x1a becomes "0000001a".
  char digits[9];
  std::snprintf(digits, sizeof digits, "%08x", static_cast<unsigned>(link_id));
  return digits;
}

// Age goes by the serial given at the start, since the ids come from the phones and say nothing
// about order. An empty table gives no result.
std::optional<std::uint32_t> oldest_link(const BleLinkTable& links) {
  std::optional<std::uint32_t> oldest;
  std::uint64_t smallest = 0;
  for (const auto& [id, link] : links) {
    if (!oldest || link.serial < smallest) {
      oldest = id;
      smallest = link.serial;
    }
  }
  return oldest;
}

// Ends when the session's output closes or the notify queue takes no more. Each item carries its
// link id, so the reader of the shared queue can discard texts of a link that has been dropped.
rt::Task<void> forward_link_output(rt::Receiver<std::string> outgoing,
                                   rt::Sender<BleOutgoing> notify, std::uint32_t link_id) {
  for (;;) {
    std::optional<std::string> text = co_await outgoing.receive();
    if (!text) {
      co_return;
    }
    BleOutgoing item{link_id, std::move(*text)};
    const bool queued = co_await notify.send(std::move(item));
    if (!queued) {
      co_return;
    }
  }
}

// Splits the ends of two queues so that closing spreads by itself: the returned link keeps the
// input sender and the session gets the other input end and the output sender. Once the session
// lets go of that sender, the forwarding task finishes too.
BleLink start_ble_link(const asio::any_io_executor& executor,
                       std::shared_ptr<const SessionContext> ctx, std::string central,
                       std::uint32_t link_id, std::uint64_t serial, rt::Sender<BleOutgoing> notify,
                       const BleSessionRunner& run) {
  auto [incoming_tx, incoming_rx] = rt::channel<std::string>(kLinkQueueCapacity);
  auto [outgoing_tx, outgoing_rx] = rt::channel<std::string>(kLinkQueueCapacity);
  asio::co_spawn(rt::strand_beside(executor),
                 forward_link_output(std::move(outgoing_rx), std::move(notify), link_id),
                 report_if_failed);
  SessionLink link{std::move(ctx), Transport::Bluetooth, std::move(incoming_rx),
                   std::move(outgoing_tx)};
  asio::co_spawn(rt::strand_beside(executor), run(std::move(link)), report_if_failed);
  return BleLink{std::move(central), {}, std::move(incoming_tx), serial};
}

BleLinks::BleLinks(asio::any_io_executor executor, std::shared_ptr<const SessionContext> ctx,
                   rt::Sender<BleOutgoing> notify, BleSessionRunner run, BleLog log)
    : executor_(std::move(executor)),
      ctx_(std::move(ctx)),
      notify_(std::move(notify)),
      run_(std::move(run)),
      log_(std::move(log)) {}

std::size_t BleLinks::buffered_bytes() const {
  std::size_t bytes = 0;
  for (const auto& [id, link] : links_) {
    bytes += link.buffer.size();
  }
  return bytes;
}

void BleLinks::on_subscription(const vesselink::BleEvent::SubscriptionUpdate& update) {
  const std::string& central = update.request.central;
  log_("[ble] phone " + short_central_id(central) + (update.subscribed ? " subscribed" : " left"));
  // Only leaving the notify characteristic ends links, because without it replies cannot reach the
  // phone. Subscribing starts nothing; the first write does.
  if (update.subscribed || update.request.characteristic != ble_notify_uuid()) {
    return;
  }
  // One phone may hold several links, so the whole table is searched.
  std::erase_if(links_, [&](const auto& entry) { return entry.second.central == central; });
}

void BleLinks::on_read(vesselink::BleEvent::ReadRequest& request) {
  vesselink::ReadResponse response;
  if (request.request.characteristic == ble_info_uuid()) {
    const std::string info = ble_info_text(ctx_->name);
    // An offset at or past the end gets an empty value, which also keeps the iterator inside the
    // text. The text is built anew for each request, so a long read continues from its offset
    // without stored state.
    if (request.offset < info.size()) {
      response.value.assign(info.begin() + static_cast<std::ptrdiff_t>(request.offset), info.end());
    }
  }
  request.responder.send(std::move(response));
}

void BleLinks::on_write(vesselink::BleEvent::WriteRequest& request, bool allowed) {
  // Answered before any check, so the phone sees success even for a write that is then ignored.
  request.responder.send(vesselink::AttResult::Success);
  // Writes still queued when Bluetooth is switched off stop here, or they could start a link again
  // after the others were dropped.
  if (request.request.characteristic != ble_write_uuid() || !allowed) {
    return;
  }
  const std::optional<BleFragment> fragment = parse_fragment(request.value);
  if (!fragment) {
    return;
  }
  const std::uint32_t id = fragment->link_id;
  const std::string& central = request.request.central;
  auto found = links_.find(id);
  if (found == links_.end()) {
    // Room is made before the new link starts, whichever phone owns the oldest one.
    if (links_.size() >= kBleLinkLimit) {
      links_.erase(*oldest_link(links_));
    }
    ++serial_;
    log_("[ble] phone " + short_central_id(central) + " started link " + link_id_text(id));
    BleLink link = start_ble_link(executor_, ctx_, central, id, serial_, notify_, run_);
    found = links_.emplace(id, std::move(link)).first;
  }
  BleLink& link = found->second;
  // A link belongs to the phone that started it. Another phone using the same id is ignored, so
  // its bytes cannot mix into the message and the owner's link goes on.
  if (link.central != central) {
    return;
  }
  // Checked before the bytes are added, so the buffer stays within the limit; a message of exactly
  // the limit passes. `link` refers into the table and must not be used after the erase.
  if (link.buffer.size() + fragment->payload.size() > kBleMessageLimit) {
    log_("[ble] link " + link_id_text(id) + ": message too long, closing");
    links_.erase(found);
    return;
  }
  link.buffer.insert(link.buffer.end(), fragment->payload.begin(), fragment->payload.end());
  if (!fragment->last) {
    return;
  }
  std::string text(link.buffer.begin(), link.buffer.end());
  link.buffer = {};
  // UTF-8 is checked on the joined message, because a character may be split between two
  // fragments. The send does not wait, since that would hold up the other links; a session that
  // cannot take the text loses its link.
  if (!valid_utf8(text) || !link.incoming.try_send(std::move(text))) {
    log_("[ble] link " + link_id_text(id) + ": session ended or bad text, closing");
    links_.erase(found);
  }
}

}  // namespace tavrinel
