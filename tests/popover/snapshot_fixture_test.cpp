// The snapshot text as the application core writes it: its status record with "autostart" and
// "pair_link" added, compact, every object's members in ascending byte order of their names,
// absent "via" and "notes" written as null, no update written as null. The texts below are
// written by hand in that form; once the core's builder exists, its own output goes through the
// same decoder.

#include "popover/snapshot.h"

#include <gtest/gtest.h>

namespace tavrinel::popover {
namespace {

// Two phones (one connected over Bluetooth, one never seen), one request, an update being
// installed, names with escapes and non-ASCII characters.
constexpr const char* kCoreSnapshot =
    R"({"apps_enabled":false,"autostart":true,"ble_enabled":true,"ble_status":"on",)"
    R"("code":"7HQ2ZP","code_ttl":300,"devices":[)"
    R"({"connected":true,"id":"00ff11ee22dd33cc","last_seen":1765900000,)"
    R"("name":"Ana\u2019s \"phone\"","via":"bluetooth"},)"
    R"({"connected":false,"id":"0123456789abcdef","last_seen":0,"name":"Tablet","via":null}],)"
    R"("enabled":true,"firewall_ok":true,"input_allowed":false,"ip":"10.0.0.7",)"
    R"("name":"Büro\\Mac","net_status":"on","os":"macos",)"
    R"("pair_link":"https://tavrinel.example/tavrinel/p#eyJjIjoiN0hRMlpQIiwiaCI6IjEwLjAuMC43IiwibiI6IkLDvHJvXFxNYWMiLCJwIjo0NzgyMSwidiI6Mn0",)"
    R"("pending":[{"id":"a1b2c3d4e5f6","name":"Pixel 9"}],"port":47821,"secs_left":287,)"
    R"("update":{"installing":true,"notes":null,"version":"2.0.0"},)"
    R"("update_check":"idle","version":"1.9.3","wifi_enabled":false})";

// Right after start: no phones, no requests, no update, the code just made.
constexpr const char* kCoreSnapshotAtStart =
    R"({"apps_enabled":true,"autostart":false,"ble_enabled":false,"ble_status":"starting",)"
    R"("code":"QQ4RT9","code_ttl":300,"devices":[],"enabled":true,"firewall_ok":true,)"
    R"("input_allowed":true,"ip":"127.0.0.1","name":"Computer","net_status":"off","os":"macos",)"
    R"("pair_link":"","pending":[],"port":47821,"secs_left":300,"update":null,)"
    R"("update_check":"checking","version":"1.9.3","wifi_enabled":true})";

TEST(SnapshotFromCore, EveryMemberArrives) {
  std::optional<Snapshot> s = decode_snapshot(kCoreSnapshot);
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->apps_enabled, false);
  EXPECT_TRUE(s->autostart);
  EXPECT_TRUE(s->ble_enabled);
  EXPECT_EQ(s->ble_status, "on");
  EXPECT_EQ(s->code, "7HQ2ZP");
  EXPECT_EQ(s->code_ttl, 300);
  ASSERT_EQ(s->devices.size(), 2u);
  EXPECT_EQ(s->devices[0],
            (Device{"00ff11ee22dd33cc", "Ana\u2019s \"phone\"", true, "bluetooth", 1765900000}));
  EXPECT_EQ(s->devices[1], (Device{"0123456789abcdef", "Tablet", false, std::nullopt, 0}));
  EXPECT_TRUE(s->enabled);
  EXPECT_EQ(s->input_allowed, false);
  EXPECT_EQ(s->ip, "10.0.0.7");
  EXPECT_EQ(s->name, "Büro\\Mac");
  EXPECT_EQ(s->net_status, "on");
  EXPECT_EQ(s->pair_link,
            "https://tavrinel.example/tavrinel/p#"
            "eyJjIjoiN0hRMlpQIiwiaCI6IjEwLjAuMC43IiwibiI6IkLDvHJvXFxNYWMiLCJwIjo0NzgyMSwidiI6Mn0");
  EXPECT_EQ(s->pending, (std::vector<Pending>{{"a1b2c3d4e5f6", "Pixel 9"}}));
  EXPECT_EQ(s->port, 47821);
  EXPECT_EQ(s->secs_left, 287);
  EXPECT_EQ(s->update, (Update{"2.0.0", true, std::nullopt}));
  EXPECT_EQ(s->update_check, "idle");
  EXPECT_EQ(s->version, "1.9.3");
  EXPECT_FALSE(s->wifi_enabled);
}

TEST(SnapshotFromCore, StartingStateArrives) {
  std::optional<Snapshot> s = decode_snapshot(kCoreSnapshotAtStart);
  ASSERT_TRUE(s.has_value());
  EXPECT_TRUE(s->devices.empty());
  EXPECT_TRUE(s->pending.empty());
  EXPECT_FALSE(s->update.has_value());
  EXPECT_EQ(s->ble_status, "starting");
  EXPECT_EQ(s->pair_link, "");
  EXPECT_EQ(s->update_check, "checking");
}

}  // namespace
}  // namespace tavrinel::popover
