// The commands of a bound session: the jobs of the application catalogue with their gates and
// limits, volume, and input handed to the input queue.

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "testing/bound_session.h"

namespace tavrinel::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Two entries are enough to show order in the list. The ids CCCCCCCCCCCC and ZZZZZZZZZZZZ used
// below are left out on purpose, so they stand for an application the catalogue does not have. The
// path never shows up in an expected reply.
const std::vector<AppEntry> kEntries = {
    {"AAAAAAAAAAAA", "Calculator", "/Applications/Calculator.app"},
    {"BBBBBBBBBBBB", "Notes", "/Applications/Notes.app"},
};

// Builds the expected reply to "open" and "url". No reason means success, and "why" is then
// present as null rather than left out: opened("busy") is ok false with why "busy",
// opened(std::nullopt) is ok true with why null.
json opened(std::optional<std::string> why) {
  return json(
      {{"ok", !why.has_value()}, {"t", "opened"}, {"why", why ? json(*why) : json(nullptr)}});
}

class SessionCommands : public BoundSession {
 protected:
  // Filled in the constructor, so the entries are there before a test calls bind(). Each test gets
  // a new fixture, so switches and clock steps do not leak into the next one.
  SessionCommands() { harness.catalogue->set_entries(kEntries); }
};

TEST_F(SessionCommands, AppsListsTheCatalogueOnlyWhileOpeningIsAllowed) {
  bind();
  EXPECT_EQ(ask({{"t", "apps"}}), json({{"enabled", true},
                                        {"list",
                                         {{{"id", "AAAAAAAAAAAA"}, {"n", "Calculator"}},
                                          {{"id", "BBBBBBBBBBBB"}, {"n", "Notes"}}}},
                                        {"t", "apps"}}));

  harness.state->set_apps_enabled(false);
  EXPECT_EQ(ask({{"t", "apps"}}),
            json({{"enabled", false}, {"list", json::array()}, {"t", "apps"}}));
  // The one job is from the first request. The count shows that the empty list above came from the
  // gate and not from a job whose result was thrown away.
  EXPECT_EQ(harness.catalogue->jobs_started(), 1) << "a job ran with opening switched off";
}

// The clock is stepped by hand, counted from the first "open" at 0 ms: "busy" at 500 and 799, run
// at 800, and the last request at 1600. Using "open" and "url" in turn is what shows that they
// share one spacing.
TEST_F(SessionCommands, OpenAndUrlShareOneSpacingThatOnlyAJobThatRanRestarts) {
  bind();
  harness.catalogue->set_url_result(OpenReason::BadUrl);
  EXPECT_EQ(ask({{"t", "open"}, {"id", "AAAAAAAAAAAA"}}), opened(std::nullopt));
  harness.clock->advance(500ms);
  EXPECT_EQ(ask({{"t", "url"}, {"u", "https://example.org/"}}), opened("busy"));
  harness.state->set_apps_enabled(false);
  // Still at 500 ms, where the spacing alone would give "busy". The answer "disabled" shows that
  // the switch is checked ahead of the spacing.
  EXPECT_EQ(ask({{"t", "open"}, {"id", "AAAAAAAAAAAA"}}), opened("disabled"));
  harness.state->set_apps_enabled(true);
  // 799 ms after the job that ran; the refused requests did not move the start.
  harness.clock->advance(299ms);
  EXPECT_EQ(ask({{"t", "open"}, {"id", "AAAAAAAAAAAA"}}), opened("busy"));
  // Makes it exactly 800 ms since the first job, so the limit itself already counts as enough.
  harness.clock->advance(1ms);
  EXPECT_EQ(ask({{"t", "url"}, {"u", "http://example.org/"}}), opened("bad_url"));
  harness.clock->advance(800ms);
  EXPECT_EQ(ask({{"t", "open"}, {"id", "ZZZZZZZZZZZZ"}}), opened("unknown"));

  // Requests answered "busy" or "disabled" never reached the catalogue. The unknown id did, so
  // "unknown" is the outcome of a job and not a check made before it.
  EXPECT_EQ(harness.catalogue->opened_ids(),
            (std::vector<std::string>{"AAAAAAAAAAAA", "ZZZZZZZZZZZZ"}));
  EXPECT_EQ(harness.catalogue->opened_urls(), std::vector<std::string>{"http://example.org/"});
}

TEST_F(SessionCommands, IconIsAnsweredOnlyOverWifiWhileOpeningIsAllowed) {
  harness.catalogue->set_icon("AAAAAAAAAAAA", "iVBORw0KGgo=");
  bind();
  EXPECT_EQ(ask({{"t", "icon"}, {"id", "AAAAAAAAAAAA"}}),
            json({{"id", "AAAAAAAAAAAA"}, {"png", "iVBORw0KGgo="}, {"t", "icon"}}));
  // A missing icon is still answered, with a null "png", unlike the refused requests, which get no
  // reply at all.
  EXPECT_EQ(ask({{"t", "icon"}, {"id", "CCCCCCCCCCCC"}}),
            json({{"id", "CCCCCCCCCCCC"}, {"png", nullptr}, {"t", "icon"}}));

  harness.state->set_apps_enabled(false);
  // Sent without ask(), as there is no reply to wait for. The request count staying at two, one
  // for each answered request above, shows that the catalogue was not consulted.
  link->send(phone.command({{"t", "icon"}, {"id", "AAAAAAAAAAAA"}}));
  expect_pong();
  EXPECT_EQ(harness.catalogue->icon_requests().size(), 2u);
}

TEST_F(SessionCommands, IconOverBluetoothGetsNoReply) {
  harness.catalogue->set_icon("AAAAAAAAAAAA", "iVBORw0KGgo=");
  bind(Transport::Bluetooth);
  link->send(phone.command({{"t", "icon"}, {"id", "AAAAAAAAAAAA"}}));
  expect_pong();
  EXPECT_TRUE(harness.catalogue->icon_requests().empty());
}

class SessionStalledJobs : public BoundSession {
 protected:
  // The short limit keeps the waits on stalled jobs brief; the other timings keep their defaults.
  // Entries and icon are set so that an empty list or a null "png" can only come from the job
  // running out of time.
  SessionStalledJobs() : BoundSession(SessionTimings{.job_limit = 20ms}) {
    harness.catalogue->set_entries(kEntries);
    harness.catalogue->set_icon("AAAAAAAAAAAA", "iVBORw0KGgo=");
  }
};

TEST_F(SessionStalledJobs, AJobThatDoesNotCompleteInTimeCountsAsNotCompleted) {
  bind();
  harness.catalogue->stall();
  // A list that timed out still says enabled true, which tells it apart from the reply given while
  // opening is switched off.
  EXPECT_EQ(ask({{"t", "apps"}}),
            json({{"enabled", true}, {"list", json::array()}, {"t", "apps"}}));
  EXPECT_EQ(ask({{"t", "open"}, {"id", "AAAAAAAAAAAA"}}), opened("failed"));
  EXPECT_EQ(ask({{"t", "icon"}, {"id", "AAAAAAAAAAAA"}}),
            json({{"id", "AAAAAAAAAAAA"}, {"png", nullptr}, {"t", "icon"}}));
  // Waits out the spacing begun by the "open" above; otherwise the "url" could be answered "busy"
  // without its own job being tried.
  harness.clock->advance(800ms);
  EXPECT_EQ(ask({{"t", "url"}, {"u", "https://example.org/"}}), opened("failed"));
}

TEST_F(SessionCommands, VolumeStartsTheJobWithoutWaitingAndNudgesThePoller) {
  bind();
  // Takes any nudge left over from binding, so the one found below must come from the volume
  // command.
  harness.media_refresh->try_take();
  link->send(phone.command({{"t", "volume"}, {"v", 250}}));
  expect_pong();
  EXPECT_TRUE(harness.media_refresh->try_take());
  // The job runs apart from the session, so the test waits for the value instead of reading it at
  // once. The list is cumulative: the second wait expects both 250 and 0.
  EXPECT_EQ(harness.volume->wait_for_volumes(1), (std::vector<std::uint8_t>{250}));
  link->send(phone.command({{"t", "volume"}, {"v", 0}}));
  EXPECT_EQ(harness.volume->wait_for_volumes(2), (std::vector<std::uint8_t>{250, 0}));
}

// "volume" never waits for its job: with the sound server hung, the session answers a ping, and
// the settings sent meanwhile come down to the latest once it answers again.
TEST_F(SessionCommands, VolumeDoesNotWaitForItsJobAndPendingSettingsCoalesce) {
  bind();
  harness.volume->stall();
  link->send(phone.command({{"t", "volume"}, {"v", 10}}));
  // Waits until the job for 10 has started and is held. Sent earlier, 20 could replace 10 before
  // it ran, and the expected list would no longer hold.
  EXPECT_EQ(harness.volume->wait_for_volumes(1), std::vector<std::uint8_t>{10});
  for (const int v : {20, 30, 40}) {
    link->send(phone.command({{"t", "volume"}, {"v", v}}));
  }
  // The pong shows that 20, 30 and 40 were all taken in before the release. Released sooner, the
  // job could pick up 20 or 30 first.
  expect_pong();
  harness.volume->release();
  EXPECT_EQ(harness.volume->wait_for_volumes(2), (std::vector<std::uint8_t>{10, 40}));
  // Once idle, the next setting runs at once.
  link->send(phone.command({{"t", "volume"}, {"v", 50}}));
  EXPECT_EQ(harness.volume->wait_for_volumes(3), (std::vector<std::uint8_t>{10, 40, 50}));
  expect_pong();
}

// One command over one transport, and the input event it puts on the input queue (none: no
// event), and whether it nudges the now-playing poller first.
struct InputCase {
  const char* name;
  Transport transport;
  json command;
  // Compared directly with what the queue returns, so an empty value means that the queue must be
  // empty.
  std::optional<InputEvent> event;
  // Defaults to false, so only rows that expect a nudge name it.
  bool nudges = false;
};

// Test names show the case's name, not its bytes.
void PrintTo(const InputCase& row, std::ostream* out) {
  *out << row.name;
}

InputEvent event(auto value) {
  return InputEvent{value};
}

// Counts units, not bytes: 2000 times a four-byte character is 8000 bytes, which shows that the
// text limit counts characters.
std::string repeated(std::string_view unit, int times) {
  std::string text;
  for (int i = 0; i < times; ++i) {
    text += unit;
  }
  return text;
}

class SessionInputCommands : public BoundSession, public testing::WithParamInterface<InputCase> {};

TEST_P(SessionInputCommands, BecomeTheirInputEventWithoutAReply) {
  const InputCase& row = GetParam();
  bind(row.transport);
  harness.media_refresh->try_take();
  link->send(phone.command(row.command));
  // The queue is read without waiting, so the pong has to come first to show that the command was
  // handled.
  expect_pong();
  EXPECT_EQ(harness.media_refresh->try_take(), row.nudges);
  const auto queued = harness.input.try_receive();
  EXPECT_EQ(queued, row.event);
  EXPECT_FALSE(harness.input.try_receive()) << "more than one event";
}

using Key = InputKey::Kind;

// Rows come in contrasting pairs. Rounding 2.5 to 3 rules out rounding halves to even, which would
// give 2. Key names ignore case, while button and action names do not: "RIGHT" falls back to left
// and "Copy" gives nothing. An unknown modifier is skipped, but an unknown key drops the whole
// command. The lowest 32-bit value is written as -2147483647 - 1 because 2147483648 does not fit
// an int.
INSTANTIATE_TEST_SUITE_P(
    Table, SessionInputCommands,
    testing::Values(
        InputCase{"MoveRoundsHalvesAwayFromZero",
                  Transport::Wifi,
                  {{"t", "move"}, {"dx", -1.5}, {"dy", 2.5}},
                  event(InputEvent::Move{-2, 3})},
        InputCase{"MoveUnderHalfAPixelIsNothing",
                  Transport::Wifi,
                  {{"t", "move"}, {"dx", 0.4}, {"dy", -0.4}},
                  std::nullopt},
        InputCase{"MoveClampsToThe32BitRange",
                  Transport::Wifi,
                  {{"t", "move"}, {"dx", 1e12}, {"dy", -1e300}},
                  event(InputEvent::Move{2147483647, -2147483647 - 1})},
        InputCase{"MoveGlidesOverBluetooth",
                  Transport::Bluetooth,
                  {{"t", "move"}, {"dx", 3}, {"dy", 4}},
                  event(InputEvent::Glide{25, 3, 4})},
        InputCase{"ScrollDoesNotGlide",
                  Transport::Bluetooth,
                  {{"t", "scroll"}, {"dx", 0}, {"dy", 2}},
                  event(InputEvent::Scroll{0, 2})},
        InputCase{"ClickNamesTheButton",
                  Transport::Wifi,
                  {{"t", "click"}, {"b", "right"}},
                  event(InputEvent::Click{MouseButton::Right})},
        InputCase{"ButtonInCapitalsIsTheLeftOne",
                  Transport::Wifi,
                  {{"t", "button"}, {"b", "RIGHT"}, {"down", true}},
                  event(InputEvent::Button{true, MouseButton::Left})},
        InputCase{"KeyLetterInCapitals",
                  Transport::Wifi,
                  {{"t", "key"}, {"k", "A"}},
                  event(InputEvent::Key{InputKey::character(U'a')})},
        InputCase{"KeyWithModifiersSkipsUnknownOnes",
                  Transport::Wifi,
                  {{"t", "key"}, {"k", "c"}, {"mods", {"cmd", "hyper", "shift"}}},
                  event(InputEvent::Combo{{InputKey::named(Key::Meta), InputKey::named(Key::Shift)},
                                          InputKey::character(U'c')})},
        InputCase{"UnknownKeyIsNothing",
                  Transport::Wifi,
                  {{"t", "key"}, {"k", "hyper"}, {"mods", {"cmd"}}},
                  std::nullopt},
        InputCase{"MediaKeyNudgesThePoller",
                  Transport::Wifi,
                  {{"t", "key"}, {"k", "volup"}},
                  event(InputEvent::Key{InputKey::named(Key::VolumeUp)}),
                  true},
        InputCase{"SeekIsNoMediaKey",
                  Transport::Wifi,
                  {{"t", "key"}, {"k", "seekfwd"}},
                  event(InputEvent::Key{InputKey::named(Key::RightArrow)})},
        InputCase{"TextIsCutAt2000Characters",
                  Transport::Wifi,
                  {{"t", "text"}, {"s", repeated("\xF0\x9F\x99\x82", 2500)}},
                  event(InputEvent::Text{repeated("\xF0\x9F\x99\x82", 2000)})},
        InputCase{"EmptyTextIsNothing", Transport::Wifi, {{"t", "text"}, {"s", ""}}, std::nullopt},
        InputCase{
            "Shortcut",
            Transport::Wifi,
            {{"t", "action"}, {"a", "fullscreen"}},
            event(InputEvent::Combo{{InputKey::named(Key::Control), InputKey::named(Key::Meta)},
                                    InputKey::character(U'f')})},
        InputCase{"ShortcutInCapitalsIsNothing",
                  Transport::Wifi,
                  {{"t", "action"}, {"a", "Copy"}},
                  std::nullopt}),
    [](const testing::TestParamInfo<InputCase>& info) { return info.param.name; });

// A delta beyond the range of a double clamps like any other huge one, and a member that is not
// read is ignored whatever its value.
TEST_F(SessionCommands, NumbersBeyondTheDoubleRangeClampOrAreIgnored) {
  bind();
  // Passed as raw text because a json value cannot hold 1e400: it is beyond a double, and
  // json::parse would throw on it.
  link->send(phone.command_text(R"({"t":"move","dx":1e400,"dy":-1e400})"));
  link->send(phone.command_text(R"({"t":"scroll","dx":-1e999,"dy":1e400,"zz":1e400})"));
  EXPECT_EQ(ask(json::parse(R"({"t":"ping","zz":-1e300})")), json({{"t", "pong"}}));
  // An integer of 400 digits is also too large for a double, whose range ends near 1.8e308. The
  // reply is opened by hand here, as ask() is given a json value and not text.
  link->send(phone.command_text(R"({"t":"ping","zz":)" + std::string(400, '7') + "}"));
  auto pong = harness.open_next(phone, *link);
  ASSERT_TRUE(pong) << pong.error().message;
  EXPECT_EQ(*pong, json({{"t", "pong"}}));
  // Events come out in the order sent, each delta clamped by its sign. The unread "zz" did not
  // cost the scroll its event, and the pings added none.
  EXPECT_EQ(harness.input.try_receive(), event(InputEvent::Move{2147483647, -2147483647 - 1}));
  EXPECT_EQ(harness.input.try_receive(), event(InputEvent::Scroll{-2147483647 - 1, 2147483647}));
  EXPECT_FALSE(harness.input.try_receive());
}

}  // namespace
}  // namespace tavrinel::test
