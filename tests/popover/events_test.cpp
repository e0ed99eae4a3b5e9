// The fourteen popover events, read back as the core reads them; ids escaped; the callback slot.

#include "popover/events.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace tavrinel::popover {
namespace {

using nlohmann::json;

// The callback has no argument for a context, so what it receives goes to a global. Each text is
// copied into a string of its own, which does not depend on how long the event's pointer stays
// valid.
std::vector<std::string> g_received;
void record(const char* event) {
  g_received.emplace_back(event);
}

// Each test starts with an empty list and record in the callback slot, and leaves the slot empty,
// so events sent elsewhere do not end up in the list.
class Events : public ::testing::Test {
 protected:
  void SetUp() override {
    g_received.clear();
    set_event_callback(record);
  }
  void TearDown() override { set_event_callback(nullptr); }
};

// The sends and the expected list are compared by position, so a new event has to be added at the
// same place in both.
TEST_F(Events, AllFourteenParseBack) {
  send_event(PlainAction::Opened);
  send_switch_event(SwitchAction::Enabled, true);
  send_event(PlainAction::Accessibility);
  send_answer("a1b2c3d4e5f6", true);
  send_event(PlainAction::NewCode);
  send_switch_event(SwitchAction::Wifi, false);
  send_switch_event(SwitchAction::Bluetooth, true);
  send_event(PlainAction::BluetoothSettings);
  send_switch_event(SwitchAction::Apps, false);
  send_switch_event(SwitchAction::Autostart, true);
  send_event(PlainAction::Quit);
  send_event(PlainAction::Update);
  send_event(PlainAction::CheckUpdates);
  send_remove("0123456789abcdef");

  const json expected[] = {
      {{"a", "opened"}},
      {{"a", "enabled"}, {"on", true}},
      {{"a", "accessibility"}},
      {{"a", "answer"}, {"id", "a1b2c3d4e5f6"}, {"allow", true}},
      {{"a", "new_code"}},
      {{"a", "wifi"}, {"on", false}},
      {{"a", "bluetooth"}, {"on", true}},
      {{"a", "bluetooth_settings"}},
      {{"a", "apps"}, {"on", false}},
      {{"a", "autostart"}, {"on", true}},
      {{"a", "quit"}},
      {{"a", "update"}},
      {{"a", "check_updates"}},
      {{"a", "remove"}, {"id", "0123456789abcdef"}},
  };
  // An assertion, not an expectation: with more events than expected, the loop would read past the
  // end of the array.
  ASSERT_EQ(g_received.size(), std::size(expected));
  for (std::size_t i = 0; i < g_received.size(); ++i) {
    const std::string& text = g_received[i];
    // Compact: no white space anywhere.
    EXPECT_EQ(text.find_first_of(" \n\t\r"), std::string::npos) << text;
    // Parsing without exceptions gives a discarded value for bad JSON, which is not an object, so
    // the next line reports the text.
    json parsed = json::parse(text, nullptr, false);
    ASSERT_TRUE(parsed.is_object()) << text;
    EXPECT_EQ(parsed, expected[i]) << text;
  }
}

TEST_F(Events, IdsComeBackUnchangedWhateverTheyHold) {
  // The second id needs its length, 3 + 1 + 6 = 10, or the string would end at the zero byte. The
  // fifth would close the string and begin another object if it were put in unescaped.
  const std::string ids[] = {
      "quote\" backslash\\ slash/", std::string("nul\0inside", 10),
      "controls \x01\x1f\n\t\r",    "non-ASCII é ‑ 😀",
      "\"},{\"a\":\"quit\"}",       "",
  };
  for (const std::string& id : ids) {
    g_received.clear();
    send_answer(id, false);
    send_remove(id);
    ASSERT_EQ(g_received.size(), 2u);
    json answer = json::parse(g_received[0]);
    json remove = json::parse(g_received[1]);
    // Comparing the whole object shows that an id cannot add or change another member.
    EXPECT_EQ(answer, (json{{"a", "answer"}, {"id", id}, {"allow", false}}));
    EXPECT_EQ(remove, (json{{"a", "remove"}, {"id", id}}));
  }
}

// The byte ff never occurs in UTF-8, and c3 opens a two-byte character whose second byte is absent
// here. Neither event may reach the callback, not even with the bad byte replaced.
TEST_F(Events, IdThatIsNotUtf8IsDroppedNotAltered) {
  EXPECT_FALSE(answer_event_text("bad\xff", true).has_value());
  send_answer("bad\xff", true);
  send_remove("\xc3");
  EXPECT_TRUE(g_received.empty());
}

TEST_F(Events, WithoutCallbackEventsAreDropped) {
  set_event_callback(nullptr);
  send_event(PlainAction::Opened);
  send_switch_event(SwitchAction::Wifi, true);
  EXPECT_TRUE(g_received.empty());
  set_event_callback(record);
  send_event(PlainAction::Quit);
  // Only the last event is there: those sent without a callback were dropped, not kept for later
  // delivery.
  EXPECT_EQ(g_received, (std::vector<std::string>{R"({"a":"quit"})"}));
}

}  // namespace
}  // namespace tavrinel::popover
