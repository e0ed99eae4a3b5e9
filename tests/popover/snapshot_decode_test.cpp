// Decoding of the core's snapshot: every member's presence and type rules, one table row per case,
// each row a change to one good snapshot.

#include "popover/snapshot.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <functional>

namespace tavrinel::popover {
namespace {

using nlohmann::json;

// Parsed anew on each call, so a caller may change its copy freely. The table relies on its shape:
// two devices, of which the second is disconnected with a null `via`, one pending row, and an
// update with notes.
json good_snapshot() {
  return json::parse(R"({
    "apps_enabled": true, "autostart": false, "ble_enabled": true, "ble_status": "on",
    "code": "K7QX2M", "code_ttl": 300, "enabled": true, "firewall_ok": true,
    "input_allowed": true, "ip": "192.168.1.20", "name": "Studio", "net_status": "on",
    "os": "macos", "pair_link": "https://example.test/tavrinel/p#eyJjIjoiSzdRWDJNIn0",
    "port": 47821, "secs_left": 288, "update_check": "idle", "version": "1.4.0",
    "wifi_enabled": true,
    "devices": [
      {"connected": true, "id": "0123456789abcdef", "last_seen": 1700000000, "name": "Pixel",
       "via": "wifi"},
      {"connected": false, "id": "fedcba9876543210", "last_seen": 0, "name": "Old", "via": null}
    ],
    "pending": [{"id": "a1b2c3d4e5f6", "name": "New phone"}],
    "update": {"installing": false, "notes": "Fixes", "version": "1.5.0"}
  })");
}

// One case: `change` edits a good document in place, `accepted` is the expected verdict, and
// `what` is printed when the verdict differs.
struct Row {
  const char* what;
  std::function<void(json&)> change;
  bool accepted;
};

// Number rules differ by member. `port` must be a whole number that fits a signed 64-bit integer:
// 47821.0 passes and 47821.5 does not, and the minimum passes while 2^63, one past the maximum of
// 2^63 - 1, is refused. `secs_left` and `last_seen` do take a fraction, such as 59.9 or 1.5. No
// row tests whether a port is usable, only whether it can be held.
const Row kRows[] = {
    {"unchanged", [](json&) {}, true},
    // Every required member of the snapshot: missing, null and of another type refuse.
    {"name missing", [](json& s) { s.erase("name"); }, false},
    {"name null", [](json& s) { s["name"] = nullptr; }, false},
    {"name a number", [](json& s) { s["name"] = 5; }, false},
    {"ip missing", [](json& s) { s.erase("ip"); }, false},
    {"port missing", [](json& s) { s.erase("port"); }, false},
    {"port with a fraction", [](json& s) { s["port"] = 47821.5; }, false},
    {"port a string", [](json& s) { s["port"] = "47821"; }, false},
    {"port written 47821.0", [](json& s) { s["port"] = 47821.0; }, true},
    {"port at the signed 64-bit minimum", [](json& s) { s["port"] = INT64_MIN; }, true},
    {"port one past the signed 64-bit maximum", [](json& s) { s["port"] = std::uint64_t{1} << 63; },
     false},
    {"port 1e19", [](json& s) { s["port"] = 1e19; }, false},
    {"version missing", [](json& s) { s.erase("version"); }, false},
    {"code missing", [](json& s) { s.erase("code"); }, false},
    {"secs_left missing", [](json& s) { s.erase("secs_left"); }, false},
    {"secs_left with a fraction", [](json& s) { s["secs_left"] = 59.9; }, true},
    {"secs_left a string", [](json& s) { s["secs_left"] = "288"; }, false},
    {"code_ttl missing", [](json& s) { s.erase("code_ttl"); }, false},
    {"code_ttl a boolean", [](json& s) { s["code_ttl"] = true; }, false},
    {"enabled missing", [](json& s) { s.erase("enabled"); }, false},
    {"enabled a number", [](json& s) { s["enabled"] = 1; }, false},
    {"wifi_enabled missing", [](json& s) { s.erase("wifi_enabled"); }, false},
    {"net_status missing", [](json& s) { s.erase("net_status"); }, false},
    {"ble_enabled missing", [](json& s) { s.erase("ble_enabled"); }, false},
    {"ble_status missing", [](json& s) { s.erase("ble_status"); }, false},
    {"autostart missing", [](json& s) { s.erase("autostart"); }, false},
    {"autostart a string", [](json& s) { s["autostart"] = "true"; }, false},
    {"pair_link missing", [](json& s) { s.erase("pair_link"); }, false},
    {"pair_link empty", [](json& s) { s["pair_link"] = ""; }, true},
    {"devices missing", [](json& s) { s.erase("devices"); }, false},
    {"devices null", [](json& s) { s["devices"] = nullptr; }, false},
    {"devices an object", [](json& s) { s["devices"] = json::object(); }, false},
    {"devices empty", [](json& s) { s["devices"] = json::array(); }, true},
    {"pending missing", [](json& s) { s.erase("pending"); }, false},
    // Optional members: missing or null is absent, another type refuses.
    {"apps_enabled missing", [](json& s) { s.erase("apps_enabled"); }, true},
    {"apps_enabled null", [](json& s) { s["apps_enabled"] = nullptr; }, true},
    {"apps_enabled a string", [](json& s) { s["apps_enabled"] = "on"; }, false},
    {"update missing", [](json& s) { s.erase("update"); }, true},
    {"update null", [](json& s) { s["update"] = nullptr; }, true},
    {"update a string", [](json& s) { s["update"] = "1.5.0"; }, false},
    {"update without version", [](json& s) { s["update"].erase("version"); }, false},
    {"update without installing", [](json& s) { s["update"].erase("installing"); }, false},
    {"update without notes", [](json& s) { s["update"].erase("notes"); }, true},
    {"input_allowed missing", [](json& s) { s.erase("input_allowed"); }, true},
    {"input_allowed a number", [](json& s) { s["input_allowed"] = 0; }, false},
    {"update_check missing", [](json& s) { s.erase("update_check"); }, true},
    {"update_check a boolean", [](json& s) { s["update_check"] = false; }, false},
    {"waiting_for_keyring true", [](json& s) { s["waiting_for_keyring"] = true; }, true},
    {"waiting_for_keyring a string", [](json& s) { s["waiting_for_keyring"] = "yes"; }, false},
    {"port_taken true", [](json& s) { s["port_taken"] = true; }, true},
    {"port_taken a string", [](json& s) { s["port_taken"] = "yes"; }, false},
    {"pair_again with its texts",
     [](json& s) {
       // A braced list made up of pairs that start with a string becomes a JSON object, here one
       // with two members. The good snapshot has no `pair_again`, so this adds it.
       s["pair_again"] = {{"title", "T"}, {"body", "B"}};
     },
     true},
    {"pair_again a string", [](json& s) { s["pair_again"] = "Pixel"; }, false},
    {"pair_again without a body",
     [](json& s) {
       // `pair_again` may be absent as a whole, but once it is there its `body` is required, and
       // the lack of it refuses the snapshot.
       s["pair_again"] = {{"title", "T"}};
     },
     false},
    {"none of the four optional members",
     [](json& s) {
       // All four go at once, to show that none of them is needed to make up for another's
       // absence.
       s.erase("apps_enabled");
       s.erase("update");
       s.erase("input_allowed");
       s.erase("update_check");
     },
     true},
    // Rows: one bad row refuses the whole text.
    {"second device without id", [](json& s) { s["devices"][1].erase("id"); }, false},
    {"second device name null", [](json& s) { s["devices"][1]["name"] = nullptr; }, false},
    {"device connected a string", [](json& s) { s["devices"][0]["connected"] = "yes"; }, false},
    {"device via missing", [](json& s) { s["devices"][0].erase("via"); }, true},
    {"device via a number", [](json& s) { s["devices"][0]["via"] = 1; }, false},
    {"device last_seen missing", [](json& s) { s["devices"][0].erase("last_seen"); }, false},
    {"device last_seen with a fraction", [](json& s) { s["devices"][0]["last_seen"] = 1.5; }, true},
    {"device a string", [](json& s) { s["devices"][0] = "phone"; }, false},
    {"pending row without name", [](json& s) { s["pending"][0].erase("name"); }, false},
    {"pending row id a number", [](json& s) { s["pending"][0]["id"] = 7; }, false},
    // Members the popover does not name are ignored at every level.
    {"unknown member at the top",
     [](json& s) {
       // An object holding an empty array, so the ignored value has a level of its own beneath it.
       s["extra"] = {{"deep", json::array()}};
     },
     true},
    {"unknown member in a device row", [](json& s) { s["devices"][0]["extra"] = 1; }, true},
    {"unknown member in a pending row", [](json& s) { s["pending"][0]["extra"] = nullptr; }, true},
    {"os of another type", [](json& s) { s["os"] = 12; }, true},
};

TEST(SnapshotDecode, TableOfMembersAndTypes) {
  for (const Row& row : kRows) {
    // A fresh document for each row keeps one row's change from reaching the next.
    json document = good_snapshot();
    row.change(document);
    // The change is made on the parsed document, then written out as text, because the decoder
    // takes text. A number keeps its form on the way: 47821.0 is written with its fraction, so the
    // decoder does meet a floating-point number there.
    EXPECT_EQ(decode_snapshot(document.dump()).has_value(), row.accepted) << row.what;
  }
}

TEST(SnapshotDecode, TextsThatAreNotOneObjectAreRefused) {
  // These are C strings, which end at their first NUL byte, so texts with a NUL inside have a test
  // of their own built on `std::string`.
  for (const char* text : {"", "[]", "null", "\"x\"", "12", "{", "{} {}", "{\"name\":\"a\"}x",
                           "{\"name\":\"\xff\"}"}) {
    EXPECT_FALSE(decode_snapshot(text).has_value()) << text;
  }
}

// A good snapshot with a byte-order mark in front, or a NUL byte anywhere (inside, after, or
// before a second text), is refused.
TEST(SnapshotDecode, AByteOrderMarkOrANulByteIsRefused) {
  const std::string good = good_snapshot().dump();
  // The unchanged text must pass first; only then can the refusals below be put down to the added
  // bytes.
  ASSERT_TRUE(decode_snapshot(good).has_value());
  const std::string other = R"({"name":"other"})";
  // `std::string` carries its length, so the bytes after a NUL reach the decoder as well. In the
  // last text the NUL falls inside the first member name: the library writes members sorted by
  // name, so the first ten characters are `{"apps_ena`.
  const std::string texts[] = {
      "\xEF\xBB\xBF" + good,
      good + '\0',
      good + '\0' + other,
      good + std::string(1, '\0') + "garbage",
      good.substr(0, 10) + '\0' + good.substr(10),
  };
  for (const std::string& text : texts) {
    EXPECT_FALSE(decode_snapshot(text).has_value()) << json(text).dump();
  }
}

TEST(SnapshotDecode, DeepNestingInAnUnknownMemberIsHarmless) {
  std::string text = good_snapshot().dump();
  // Takes off the closing brace so that one more member can be appended; the brace comes back at
  // the end of the next line.
  text.pop_back();
  // 200,000 arrays, one inside another. The text is put together by hand because the library's
  // `dump` calls itself once per level. A decoder that did the same for a member it ignores could
  // run out of stack here.
  text += ",\"extra\":" + std::string(200000, '[') + std::string(200000, ']') + "}";
  EXPECT_TRUE(decode_snapshot(text).has_value());
  // Cuts the final brace and one bracket, leaving 199,999 closing brackets for 200,000 opening
  // ones. An ignored member must still be well formed.
  text.resize(text.size() - 2);  // unbalanced: refused
  EXPECT_FALSE(decode_snapshot(text).has_value());
}

TEST(SnapshotDecode, ValuesReachTheSnapshot) {
  std::optional<Snapshot> s = decode_snapshot(good_snapshot().dump());
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->name, "Studio");
  EXPECT_EQ(s->ip, "192.168.1.20");
  EXPECT_EQ(s->port, 47821);
  EXPECT_EQ(s->version, "1.4.0");
  EXPECT_EQ(s->code, "K7QX2M");
  EXPECT_EQ(s->secs_left, 288);
  EXPECT_EQ(s->code_ttl, 300);
  EXPECT_TRUE(s->enabled);
  EXPECT_TRUE(s->wifi_enabled);
  EXPECT_EQ(s->net_status, "on");
  EXPECT_TRUE(s->ble_enabled);
  // Comparing an optional with `true` checks two things at once, since an empty optional equals no
  // value: the member is present, and it is true.
  EXPECT_EQ(s->apps_enabled, true);
  EXPECT_EQ(s->ble_status, "on");
  EXPECT_FALSE(s->autostart);
  EXPECT_EQ(s->pair_link, "https://example.test/tavrinel/p#eyJjIjoiSzdRWDJNIn0");
  ASSERT_EQ(s->devices.size(), 2u);
  // The struct's order is not the JSON's: id, name, connected, transport, last seen.
  EXPECT_EQ(s->devices[0], (Device{"0123456789abcdef", "Pixel", true, "wifi", 1700000000}));
  // A null "via" of a disconnected phone is a row without transport.
  EXPECT_EQ(s->devices[1], (Device{"fedcba9876543210", "Old", false, std::nullopt, 0}));
  EXPECT_EQ(s->pending, (std::vector<Pending>{{"a1b2c3d4e5f6", "New phone"}}));
  EXPECT_EQ(s->update, (Update{"1.5.0", false, std::nullopt}));
  EXPECT_EQ(s->input_allowed, true);
  EXPECT_EQ(s->update_check, "idle");
}

TEST(SnapshotDecode, AbsentOptionalMembersStayAbsent) {
  json document = good_snapshot();
  // Both ways of being absent are mixed here: `apps_enabled` and `update_check` are null, while
  // `update` and `input_allowed` are left out. They must decode to the same empty optional.
  document["apps_enabled"] = nullptr;
  document.erase("update");
  document.erase("input_allowed");
  document["update_check"] = nullptr;
  std::optional<Snapshot> s = decode_snapshot(document.dump());
  ASSERT_TRUE(s.has_value());
  EXPECT_FALSE(s->apps_enabled.has_value());
  EXPECT_FALSE(s->update.has_value());
  EXPECT_FALSE(s->input_allowed.has_value());
  EXPECT_FALSE(s->update_check.has_value());
  // This member, `port_taken` and `pair_again` are not in the good snapshot at all, so they are
  // first seen absent, then added to the document and decoded again.
  EXPECT_FALSE(s->waiting_for_keyring.has_value());
  // Changes only the document. `s` came from the earlier decoding and keeps its values, so the
  // checks on it further down still describe the text without these members.
  document["waiting_for_keyring"] = true;
  EXPECT_EQ(decode_snapshot(document.dump())->waiting_for_keyring, true);
  EXPECT_FALSE(s->port_taken.has_value());
  document["port_taken"] = true;
  EXPECT_EQ(decode_snapshot(document.dump())->port_taken, true);
  EXPECT_FALSE(s->pair_again.has_value());
  document["pair_again"] = {{"title", "Pair your phones again"}, {"body", "Pixel."}};
  EXPECT_EQ(decode_snapshot(document.dump())->pair_again,
            (PairAgain{"Pair your phones again", "Pixel."}));
}

}  // namespace
}  // namespace tavrinel::popover
