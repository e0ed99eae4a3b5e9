// Bluetooth LE links: the fragment and notification framing, the info characteristic, and over
// the simulated radio reassembly and its limits, which writes start links, eviction of the
// oldest link, unsubscription, and notifications that fail.

#include <gtest/gtest.h>

#include <string>

#include "tests/ble_rig.h"

namespace tavrinel::test {
namespace {

std::string text_of(const BleBytes& bytes, std::size_t from = 0) {
  return std::string(bytes.begin() + static_cast<std::ptrdiff_t>(from), bytes.end());
}

TEST(BleFraming, FragmentsNeedFiveBytesAndReadTheLinkIdLittleEndian) {
  EXPECT_FALSE(parse_fragment(BleBytes{1, 2, 3, 4}).has_value());
  EXPECT_FALSE(parse_fragment(BleBytes{}).has_value());

  const BleBytes empty_last{0x01, 0x78, 0x56, 0x34, 0x12};
  const auto fragment = parse_fragment(empty_last);
  ASSERT_TRUE(fragment);
  EXPECT_TRUE(fragment->last);
  EXPECT_EQ(fragment->link_id, 0x12345678u);
  EXPECT_TRUE(fragment->payload.empty());

  // Only bit 0 counts.
  const BleBytes other_bits{0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 'h', 'i'};
  const auto middle = parse_fragment(other_bits);
  ASSERT_TRUE(middle);
  EXPECT_FALSE(middle->last);
  EXPECT_EQ(middle->link_id, 0xFFFFFFFFu);
  EXPECT_EQ(std::string(middle->payload.begin(), middle->payload.end()), "hi");
}

TEST(BleFraming, MessagesAreCutInto155ByteNotifications) {
  struct Case {
    std::size_t length;
    std::size_t notifications;
    std::size_t last_text;
  };
  const Case cases[] = {
      {0, 0, 0}, {1, 1, 1}, {155, 1, 155}, {156, 2, 1}, {310, 2, 155}, {65536, 423, 126},
  };
  const std::uint32_t id = 0x0A0B0C0D;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.length);
    std::string text;
    for (std::size_t i = 0; i < c.length; ++i) {
      text += static_cast<char>('a' + i % 26);
    }
    const auto chunks = notification_chunks(id, text);
    ASSERT_EQ(chunks.size(), c.notifications);
    std::string joined;
    for (std::size_t i = 0; i < chunks.size(); ++i) {
      const bool last = i + 1 == chunks.size();
      ASSERT_GE(chunks[i].size(), 6u);
      EXPECT_EQ(chunks[i][0], last ? 1 : 0);
      EXPECT_EQ(BlePhoneLink::link_of(chunks[i]), id);
      EXPECT_EQ(chunks[i][1], 0x0D);  // little-endian
      EXPECT_EQ(chunks[i].size() - 5, last ? c.last_text : 155u);
      EXPECT_LE(chunks[i].size(), 160u);
      joined += text_of(chunks[i], 5);
    }
    EXPECT_EQ(joined, text);
  }
  // Cut at bytes: a character may be split across two notifications.
  const std::string accented = std::string(154, 'x') + "é";
  const auto split = notification_chunks(1, accented);
  ASSERT_EQ(split.size(), 2u);
  EXPECT_EQ(split[0].back(), 0xC3);
  EXPECT_EQ(split[1], (BleBytes{1, 1, 0, 0, 0, 0xA9}));
}

TEST(BleFraming, InfoNamesAndIds) {
  EXPECT_EQ(ble_info_text("Ana's Mac"), R"({"name":"Ana's Mac","os":"macos","v":2})");
  EXPECT_EQ(ble_info_text("Zoë \"mini\""), R"({"name":"Zoë \"mini\"","os":"macos","v":2})");
  EXPECT_EQ(short_central_id(kPhoneA), "a1a2a3a4");
  EXPECT_EQ(short_central_id("abc"), "abc");
  EXPECT_EQ(short_central_id("ééééééééé"), "éééééééé");
  EXPECT_EQ(link_id_text(0), "00000000");
  EXPECT_EQ(link_id_text(0xAB), "000000ab");
  EXPECT_EQ(link_id_text(0xDEADBEEF), "deadbeef");

  BleLinkTable table;
  EXPECT_FALSE(oldest_link(table).has_value());
  table.emplace(9, BleLink{kPhoneA, {}, rt::channel<std::string>(1).first, 3});
  table.emplace(2, BleLink{kPhoneA, {}, rt::channel<std::string>(1).first, 7});
  table.emplace(5, BleLink{kPhoneB, {}, rt::channel<std::string>(1).first, 4});
  EXPECT_EQ(oldest_link(table), 9u);
}

// A fake session answers "len:N" with a text of N bytes.
std::shared_ptr<FakeSessions> sized_replies() {
  auto sessions = std::make_shared<FakeSessions>();
  sessions->reply = [](const std::string& text) {
    if (text.rfind("len:", 0) != 0) {
      return std::vector<std::string>{};
    }
    const std::size_t length = std::stoul(text.substr(4));
    std::string reply;
    for (std::size_t i = 0; i < length; ++i) {
      reply += static_cast<char>('A' + i % 26);
    }
    return std::vector<std::string>{reply};
  };
  return sessions;
}

TEST(BleLinks, RepliesReachThePhoneAsNotificationsOfItsLink) {
  BleRig rig;
  auto sessions = sized_replies();
  rig.start_ready(sessions);
  BlePhoneLink link = rig.phone(kPhoneA, 0x01020304);
  for (std::size_t length : {1u, 155u, 156u, 310u, 65536u, 0u, 2u}) {
    SCOPED_TRACE(length);
    const std::size_t before = link.notifications().size();
    link.send("len:" + std::to_string(length));
    if (length == 0) {
      continue;  // nothing is sent; the next message shows that nothing came in between
    }
    const auto message = link.receive();
    ASSERT_TRUE(message);
    ASSERT_EQ(message->size(), length);
    const auto values = link.notifications();
    const std::size_t expected = (length + 154) / 155;
    ASSERT_EQ(values.size() - before, expected);
    for (std::size_t i = before; i < values.size(); ++i) {
      EXPECT_EQ(values[i][0], i + 1 == values.size() ? 1 : 0);
      EXPECT_EQ(text_of(values[i], 1).substr(0, 4), std::string("\x04\x03\x02\x01", 4));
    }
  }
  EXPECT_TRUE(rig.has_line("[ble] phone a1a2a3a4 subscribed"));
  EXPECT_TRUE(rig.has_line("[ble] phone a1a2a3a4 started link 01020304"));
  EXPECT_EQ(sessions->count_started(), 1);
}

TEST(BleLinks, ReassemblyJoinsFragmentsUpToTheLimit) {
  BleRig rig;
  auto sessions = std::make_shared<FakeSessions>();
  rig.start_ready(sessions);

  // The largest message, in fragments of many sizes, arrives whole.
  BlePhoneLink big = rig.phone(kPhoneA, 7);
  std::string largest(kBleMessageLimit, 'q');
  largest.replace(0, 7, "{\"é\":1");
  big.send(largest, 500);
  // An empty last fragment of exactly 5 bytes gives an empty text.
  EXPECT_EQ(big.write_fragment(1, ""), 0);
  ASSERT_TRUE(eventually([&] { return sessions->texts().size() == 2; }));
  EXPECT_EQ(sessions->texts()[0], largest);
  EXPECT_EQ(sessions->texts()[1], "");

  // One byte more closes the link, and its session ends.
  largest += 'q';
  big.send(largest, 500);
  EXPECT_TRUE(rig.wait_line("[ble] link 00000007: message too long, closing"));
  EXPECT_TRUE(eventually([&] { return sessions->count_ended() == 1; }));

  // A message that is not UTF-8 closes its link.
  BlePhoneLink bad = rig.phone(kPhoneA, 8);
  bad.send("\xC3(");
  EXPECT_TRUE(rig.wait_line("[ble] link 00000008: session ended or bad text, closing"));
  EXPECT_TRUE(eventually([&] { return sessions->count_ended() == 2; }));
  EXPECT_EQ(sessions->texts().size(), 2u);
}

TEST(BleLinks, WritesThatStartNothing) {
  BleRig rig;
  auto sessions = std::make_shared<FakeSessions>();
  rig.start_ready(sessions);
  BlePhoneLink a = rig.phone(kPhoneA, 42);

  // Four bytes, and a write to another characteristic: acknowledged, ignored.
  EXPECT_EQ(a.write_raw({1, 42, 0, 0}), 0);
  auto info_write = a.central().write(
      {{rig.radio->characteristic(kBleInfoUuid), BleBytes{1, 42, 0, 0, 0, 'x'}, 0}});
  ASSERT_EQ(info_write.wait_for(kBlePatience), std::future_status::ready);
  EXPECT_EQ(info_write.get(), 0);

  // A link starts with whatever fragment comes first.
  EXPECT_EQ(a.write_fragment(0, "{\"t\":"), 0);
  ASSERT_TRUE(rig.wait_line("[ble] phone a1a2a3a4 started link 0000002a"));

  // Another central cannot write into it, nor start a link of the same id.
  BlePhoneLink intruder = rig.phone(kPhoneB, 42);
  EXPECT_EQ(intruder.write_fragment(1, "\"x\"}"), 0);
  a.send("\"ping\"}");
  ASSERT_TRUE(eventually([&] { return sessions->texts().size() == 1; }));
  EXPECT_EQ(sessions->texts()[0], "{\"t\":\"ping\"}");
  EXPECT_EQ(sessions->count_started(), 1);
  EXPECT_EQ(rig.count_lines("[ble] phone b1b2b3b4 started link 0000002a"), 0);
}

TEST(BleLinks, AFifthLinkEvictsTheOldestWhoeverOwnsIt) {
  BleRig rig;
  auto sessions = std::make_shared<FakeSessions>();
  rig.start_ready(sessions);
  std::vector<BlePhoneLink> links;
  links.push_back(rig.phone(kPhoneB, 100));
  for (std::uint32_t id = 101; id <= 103; ++id) {
    links.push_back(rig.phone(kPhoneA, id));
  }
  for (auto& link : links) {
    link.send("hello");
  }
  ASSERT_TRUE(eventually([&] { return sessions->texts().size() == 4; }));
  EXPECT_EQ(sessions->count_ended(), 0);

  BlePhoneLink fifth = rig.phone(kPhoneA, 104);
  fifth.send("hello");
  ASSERT_TRUE(rig.wait_line("[ble] phone a1a2a3a4 started link 00000068"));
  EXPECT_TRUE(eventually([&] { return sessions->count_ended() == 1; }));
  EXPECT_TRUE(eventually([&] { return sessions->texts().size() == 5; }));
  const std::size_t lines_before = rig.lines().size();

  // Link 100 is gone: its id starts a new link, which evicts 101 (now the oldest).
  links[0].send("again");
  ASSERT_TRUE(rig.wait_line("[ble] phone b1b2b3b4 started link 00000064"));
  EXPECT_TRUE(eventually([&] { return sessions->count_ended() == 2; }));
  EXPECT_TRUE(eventually([&] { return sessions->count_started() == 6; }));
  // Eviction itself writes nothing: only the start line followed.
  EXPECT_EQ(rig.lines().size(), lines_before + 1);
}

TEST(BleLinks, UnsubscribingDropsOnlyThatPhonesLinks) {
  BleRig rig;
  auto sessions = std::make_shared<FakeSessions>();
  sessions->reply = [](const std::string& text) { return std::vector<std::string>{"re:" + text}; };
  rig.start_ready(sessions);
  BlePhoneLink a1 = rig.phone(kPhoneA, 1);
  BlePhoneLink a2 = rig.phone(kPhoneA, 2);
  BlePhoneLink b = rig.phone(kPhoneB, 3);
  for (auto* link : {&a1, &a2, &b}) {
    link->send("hi");
  }
  // Both phones are subscribed: each receives the notifications of all three links and keeps
  // its own by the link id.
  EXPECT_EQ(a1.receive(), "re:hi");
  EXPECT_EQ(a2.receive(), "re:hi");
  EXPECT_EQ(b.receive(), "re:hi");
  EXPECT_EQ(b.central().notifications().size(), 3u);

  a1.central().unsubscribe(rig.radio->characteristic(kBleNotifyUuid));
  ASSERT_TRUE(rig.wait_line("[ble] phone a1a2a3a4 left"));
  EXPECT_TRUE(eventually([&] { return sessions->count_ended() == 2; }));
  b.send("still");
  EXPECT_EQ(b.receive(), "re:still");
  EXPECT_EQ(sessions->count_started(), 3);
}

TEST(BleLinks, ALinkWhoseSessionEndedDeliversItsRepliesAndClosesAtTheNextMessage) {
  BleRig rig;
  auto sessions = std::make_shared<FakeSessions>();
  sessions->reply = [](const std::string& text) { return std::vector<std::string>{"re:" + text}; };
  rig.start_ready(sessions);
  BlePhoneLink link = rig.phone(kPhoneA, 9);
  link.send("end");
  EXPECT_EQ(link.receive(), "re:end");
  ASSERT_TRUE(eventually([&] { return sessions->count_ended() == 1; }));
  EXPECT_FALSE(rig.has_line("[ble] link 00000009: session ended or bad text, closing"));
  link.send("more");
  EXPECT_TRUE(rig.wait_line("[ble] link 00000009: session ended or bad text, closing"));
  // The id is free again: the next message starts a new link.
  link.send("again");
  EXPECT_TRUE(eventually([&] { return sessions->count_started() == 2; }));
  EXPECT_EQ(link.receive(), "re:again");
}

TEST(BleLinks, InfoReadsAtOffsets) {
  BleRig rig("Zoë's Mac");
  rig.start_ready();
  const std::string info = R"({"name":"Zoë's Mac","os":"macos","v":2})";
  struct Case {
    std::uint64_t offset;
    std::string value;
  };
  const Case cases[] = {
      {0, info}, {9, info.substr(9)}, {info.size() - 1, "}"}, {info.size(), ""}, {1000, ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.offset);
    const auto value = rig.read_info(kPhoneA, c.offset);
    ASSERT_TRUE(value);
    EXPECT_EQ(text_of(*value), c.value);
  }
  // Another characteristic reads empty.
  auto other = rig.centrals[kPhoneA]->read(rig.radio->characteristic(kBleNotifyUuid), 0);
  ASSERT_EQ(other.wait_for(kBlePatience), std::future_status::ready);
  EXPECT_EQ(other.get().value.value_or(BleBytes{1}), BleBytes{});
}

TEST(BleLinks, AFullIncomingQueueClosesTheLink) {
  BleRig rig;
  auto sessions = std::make_shared<FakeSessions>();
  sessions->hold = true;
  rig.start_ready(sessions);
  BlePhoneLink link = rig.phone(kPhoneA, 0xFEED);
  for (int i = 0; i < 64; ++i) {
    link.send("m");
  }
  EXPECT_FALSE(rig.has_line("[ble] link 0000feed: session ended or bad text, closing"));
  link.send("m");
  EXPECT_TRUE(rig.wait_line("[ble] link 0000feed: session ended or bad text, closing"));
}

TEST(BleLinks, ANotificationThatTimesOutClosesTheLink) {
  BleRig rig;
  auto sessions = sized_replies();
  rig.start_ready(sessions);
  BlePhoneLink link = rig.phone(kPhoneA, 5);
  link.send("len:3");
  ASSERT_EQ(link.receive(), "ABC");
  // The system's transmit queue stays full: the notification never goes out in time.
  rig.radio->set_transmit_capacity(0);
  link.send("len:400");
  EXPECT_TRUE(rig.wait_line("[ble] notify timed out"));
  EXPECT_TRUE(rig.wait_line("[ble] link 00000005: notify failed, closing"));
  EXPECT_TRUE(eventually([&] { return sessions->count_ended() == 1; }));
  // Nothing of the long reply reached the phone, and no later chunk was tried.
  EXPECT_EQ(link.notifications().size(), 1u);
}

}  // namespace
}  // namespace tavrinel::test
