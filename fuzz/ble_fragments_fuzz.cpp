// Reassembly of the fragments that phones write to the Bluetooth LE write characteristic. Several
// centrals write fragments of several links, with any flags, link ids and payloads; every
// message that reaches a link's session must be exactly what was sent, in order, and the bytes
// held for unfinished messages never exceed 4 links of 65,536 bytes.
//
// Input: a sequence of writes. Each starts with a byte whose bits choose the central (bits 0-1;
// 3 makes a value too short to be a fragment), the link id (bits 2-3; 3 reads four bytes), a
// write to another characteristic (bit 4), whether Bluetooth is allowed (bit 5 clear) and a
// payload of 512-byte blocks (bit 6), which reaches the limit quickly; then the flags byte and
// the payload (a byte giving the number of blocks, up to 128, or a short text).

#include <boost/asio/io_context.hpp>

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "src/ble_link.h"
#include "src/runtime/oneshot.h"

using namespace tavrinel;

namespace {

constexpr const char* kCentrals[] = {"a1a2a3a4-0000-4000-8000-000000000001",
                                     "b1b2b3b4-0000-4000-8000-000000000002",
                                     "c1c2c3c4-0000-4000-8000-000000000003"};
constexpr std::uint32_t kLinkIds[] = {1, 0x01000000, 0xFFFFFFFF};

// What each session received, in the order the sessions were started.
struct Received {
  std::vector<std::vector<std::string>> sessions;
};

rt::Task<void> recording_session(std::shared_ptr<Received> received, std::size_t index,
                                 SessionLink link) {
  for (;;) {
    std::optional<std::string> text = co_await link.incoming.receive();
    if (!text) {
      co_return;
    }
    received->sessions[index].push_back(std::move(*text));
  }
}

// The framing rules, kept as plainly as they read: at most 4 links, the oldest one leaves for a
// fifth, a link belongs to the central that opened it, 65,536 bytes at most per message, and a
// complete message must be UTF-8.
struct Model {
  struct Link {
    std::size_t central;
    std::string buffer;
    std::size_t session;
  };
  std::map<std::uint32_t, Link> links;
  std::vector<std::vector<std::string>> sessions;

  void write(std::size_t central, std::uint32_t id, bool last, const std::string& payload) {
    auto found = links.find(id);
    if (found == links.end()) {
      if (links.size() >= kBleLinkLimit) {
        auto oldest = links.begin();
        for (auto it = links.begin(); it != links.end(); ++it) {
          if (it->second.session < oldest->second.session) {
            oldest = it;
          }
        }
        links.erase(oldest);
      }
      found = links.emplace(id, Link{central, {}, sessions.size()}).first;
      sessions.emplace_back();
    }
    Link& link = found->second;
    if (link.central != central) {
      return;
    }
    if (link.buffer.size() + payload.size() > kBleMessageLimit) {
      links.erase(found);
      return;
    }
    link.buffer += payload;
    if (!last) {
      return;
    }
    std::string text = std::move(link.buffer);
    link.buffer.clear();
    if (!fuzz::is_utf8(text)) {
      links.erase(found);
      return;
    }
    sessions[link.session].push_back(std::move(text));
  }

  std::size_t buffered_bytes() const {
    std::size_t bytes = 0;
    for (const auto& [id, link] : links) {
      bytes += link.buffer.size();
    }
    return bytes;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  boost::asio::io_context io;
  auto received = std::make_shared<Received>();
  auto [notify, notified] = rt::channel<BleOutgoing>(kBleNotifyQueueCapacity);
  BleLinks links(
      io.get_executor(), nullptr, std::move(notify),
      [received](SessionLink link) {
        const std::size_t index = received->sessions.size();
        received->sessions.emplace_back();
        return recording_session(received, index, std::move(link));
      },
      [](std::string_view) {});
  Model model;

  fuzz::Parts parts(data, size);
  while (!parts.empty()) {
    const std::uint8_t choice = parts.byte();
    const std::size_t central = choice & 3;
    const bool elsewhere = (choice & 0x10) != 0;
    const bool allowed = (choice & 0x20) == 0;
    std::uint32_t id = 0;
    if (((choice >> 2) & 3) == 3) {
      for (int shift = 0; shift < 32; shift += 8) {
        id |= static_cast<std::uint32_t>(parts.byte()) << shift;
      }
    } else {
      id = kLinkIds[(choice >> 2) & 3];
    }
    const std::uint8_t flags = parts.byte();
    std::string payload;
    if ((choice & 0x40) != 0) {
      payload.assign(static_cast<std::size_t>(parts.byte() % 129) * 512,
                     static_cast<char>(flags | 0x20));
    } else {
      payload = parts.short_text();
    }

    vesselink::Bytes value;
    if (central == 3) {
      value.assign(
          payload.begin(),
          payload.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(payload.size(), 4)));
    } else {
      value.push_back(flags);
      for (int shift = 0; shift < 32; shift += 8) {
        value.push_back(static_cast<std::uint8_t>(id >> shift));
      }
      value.insert(value.end(), payload.begin(), payload.end());
    }
    auto [answer, answered] = rt::oneshot<vesselink::AttResult>();
    vesselink::BleEvent::WriteRequest request{
        {kCentrals[central == 3 ? 0 : central], ble_service_uuid(),
         elsewhere ? ble_notify_uuid() : ble_write_uuid()},
        std::move(value),
        0,
        std::move(answer)};
    links.on_write(request, allowed);
    fuzz::check(answered.try_receive() == vesselink::AttResult::Success,
                "a write was not answered with Success");
    if (central != 3 && !elsewhere && allowed) {
      model.write(central, id, (flags & 1) != 0, payload);
    }
    io.restart();
    io.poll();

    fuzz::check(links.buffered_bytes() <= kBleLinkLimit * kBleMessageLimit,
                "the links hold more than 4 messages of 65,536 bytes");
    fuzz::check(links.buffered_bytes() == model.buffered_bytes(),
                "the links hold other bytes than the fragments of unfinished messages");
    fuzz::check(links.size() == model.links.size(), "the link table holds other links");
    for (const auto& [link_id, link] : model.links) {
      fuzz::check(links.contains(link_id), "a link that should be open is gone");
    }
  }
  links.drop_all();
  io.restart();
  io.poll();
  fuzz::check(received->sessions == model.sessions,
              "the sessions received other messages than the phones sent");
  return 0;
}
