/*
 * Drives an injector made on the fixture's fake platform and compares what it posted with tables
 * of expected events. A test applies events through apply or calls the injector directly, then
 * reads the recorder: entries() where pauses matter, events() or mouse_events() where they don't.
 * The loops clear the recorder before each row, but the injector lives on and carries click counts
 * and held keys from row to row. The last test looks up key codes on layouts alone, without an
 * injector.
 */
#include <gtest/gtest.h>

#include <limits>
#include <variant>

#include "src/input_key_code.h"
#include "tests/input_fixture.h"

namespace tavrinel {
namespace {

using platform::EventPoint;
using platform::KeyboardEvent;
using platform::MouseEvent;
using platform::MouseEventType;
using platform::PostedEvent;
using platform::RecordedEntry;
using platform::ScrollEvent;
using Kind = InputKey::Kind;
using std::chrono::milliseconds;

constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();
constexpr std::int32_t kMin = std::numeric_limits<std::int32_t>::min();

InputKey named(Kind kind) {
  return InputKey::named(kind);
}
InputKey ch(char32_t c) {
  return InputKey::character(c);
}

class InjectorTest : public InputFixture {
 protected:
  // A fatal assertion in SetUp keeps the test body from running, so the tests can use injector
  // without checking it for null.
  void SetUp() override {
    pointer->set_height(800);
    pointer->set_location({100, 700});  // (100, 100) from the top
    injector = Injector::create(make_platform());
    ASSERT_NE(injector, nullptr);
  }

  Result<void> apply(InputEvent event) { return apply_input_event(*injector, std::move(event)); }

  std::vector<MouseEvent> mouse_events() {
    std::vector<MouseEvent> out;
    for (const PostedEvent& event : recorder->events()) {
      if (const auto* mouse = std::get_if<MouseEvent>(&event)) {
        out.push_back(*mouse);
      }
    }
    return out;
  }

  std::unique_ptr<Injector> injector;
};

// The location is absolute and measured from the top of the display, while the deltas are the
// distance moved. The defaults describe a move with no button held.
MouseEvent moved(double x, double y, std::int64_t dx, std::int64_t dy,
                 MouseEventType type = MouseEventType::MouseMoved, std::uint32_t button = 0) {
  MouseEvent event;
  event.type = type;
  event.location = {x, y};
  event.button = button;
  event.delta_x = dx;
  event.delta_y = dy;
  event.user_data = kSourceMarker;
  return event;
}

TEST_F(InjectorTest, GlideOfThreePixelsMovesAtStepsTwoToFourWithThreePauses) {
  ASSERT_TRUE(apply({InputEvent::Glide{25, 3, 0}}));
  // The quarters of 3, cut toward zero, are 0, 1, 2 and 3, so the first of the four steps has
  // nothing to move and leaves neither a pause nor an event. The fake pointer doesn't follow
  // posted moves, so each step starts at x 100 again and lands on 101.
  const std::vector<RecordedEntry> expected{pause_of(milliseconds(6)), moved(101, 100, 1, 0),
                                            pause_of(milliseconds(6)), moved(101, 100, 1, 0),
                                            pause_of(milliseconds(6)), moved(101, 100, 1, 0)};
  EXPECT_EQ(recorder->entries(), expected);
}

TEST_F(InjectorTest, GlideStepsAddUpExactly) {
  struct Row {
    std::int32_t dx, dy;
    std::vector<std::pair<std::int64_t, std::int64_t>> steps;
  };
  // Each step is the difference between two neighbouring quarters of the whole distance, cut
  // toward zero. For 7 the quarters are 1, 3, 5 and 7, giving steps 1, 2, 2, 2; for -5 they are
  // -1, -2, -3 and -5, giving -1, -1, -1, -2. Rounding errors thus never pile up, and the last
  // step lands on the exact distance. The extreme rows need more than 32 bits on the way, since
  // twice kMax no longer fits.
  const std::vector<Row> rows{
      {-3, 0, {{-1, 0}, {-1, 0}, {-1, 0}}},
      {4, 8, {{1, 2}, {1, 2}, {1, 2}, {1, 2}}},
      {7, -5, {{1, -1}, {2, -1}, {2, -1}, {2, -2}}},
      {1, 0, {{1, 0}}},
      {kMax,
       kMin,
       {{536870911, -536870912},
        {536870912, -536870912},
        {536870912, -536870912},
        {536870912, -536870912}}},
      {kMin,
       kMax,
       {{-536870912, 536870911},
        {-536870912, 536870912},
        {-536870912, 536870912},
        {-536870912, 536870912}}},
  };
  for (const Row& row : rows) {
    recorder->clear();
    ASSERT_TRUE(apply({InputEvent::Glide{25, row.dx, row.dy}}));
    std::vector<std::pair<std::int64_t, std::int64_t>> steps;
    std::int64_t sum_x = 0;
    std::int64_t sum_y = 0;
    for (const MouseEvent& event : mouse_events()) {
      steps.emplace_back(event.delta_x, event.delta_y);
      sum_x += event.delta_x;
      sum_y += event.delta_y;
    }
    EXPECT_EQ(steps, row.steps) << row.dx << ", " << row.dy;
    EXPECT_EQ(sum_x, row.dx);
    EXPECT_EQ(sum_y, row.dy);
  }
}

TEST_F(InjectorTest, MovesDragWithTheHeldButtonAndNeverOverflow) {
  struct Row {
    std::uint32_t pressed;
    platform::ScreenPoint location;
    MouseEvent expected;
  };
  const double max = kMax;
  // A location counts from the bottom, so y 700 on a height of 800 is 100 from the top, and a move
  // of -20 ends at 80. With both buttons held the left one decides the type, and the middle button
  // alone gives a plain move. The cut comes before the flip: 699.9 becomes 699, then 800 - 699 -
  // 20 is 81, where flipping first would give 80. Not-a-number becomes 0, so its row ends at 800 -
  // 20 = 780.
  const std::vector<Row> rows{
      {0, {100, 700}, moved(110, 80, 10, -20)},
      {platform::kPressedLeft,
       {100, 700},
       moved(110, 80, 10, -20, MouseEventType::LeftMouseDragged, 0)},
      {platform::kPressedRight,
       {100, 700},
       moved(110, 80, 10, -20, MouseEventType::RightMouseDragged, 1)},
      {platform::kPressedLeft | platform::kPressedRight,
       {100, 700},
       moved(110, 80, 10, -20, MouseEventType::LeftMouseDragged, 0)},
      {platform::kPressedMiddle, {100, 700}, moved(110, 80, 10, -20)},
      // Fractions are cut toward zero; the flip uses the display's height.
      {0, {10.9, 699.9}, moved(20, 81, 10, -20)},
      // Saturated coordinates, not-a-number as 0: the target leaves the 32-bit range unharmed.
      {0, {1e20, std::numeric_limits<double>::quiet_NaN()}, moved(max + 10, 780, 10, -20)},
  };
  for (const Row& row : rows) {
    recorder->clear();
    pointer->set_pressed(row.pressed);
    pointer->set_location(row.location);
    ASSERT_TRUE(apply({InputEvent::Move{10, -20}}));
    EXPECT_EQ(mouse_events(), std::vector<MouseEvent>{row.expected}) << row.pressed;
  }
  recorder->clear();
  pointer->set_pressed(0);
  // Here the flipped y is 800, so the target is 800 + kMax = 2147484447, which a 32-bit sum could
  // not hold.
  pointer->set_location({0, 0});
  ASSERT_TRUE(apply({InputEvent::Move{kMin, kMax}}));
  EXPECT_EQ(mouse_events(), std::vector<MouseEvent>{moved(kMin, 800.0 + kMax, kMin, kMax)});
}

TEST_F(InjectorTest, ScrollsVerticallyThenHorizontallyWithTheWheelsTurnedAround) {
  struct Row {
    std::int32_t dx, dy;
    std::vector<ScrollEvent> expected;
  };
  using platform::ScrollUnit;
  // Each axis gets its own event with the sign turned, and an axis of 0 posts nothing, so {0, 0}
  // succeeds without any event. kMin has no positive counterpart in 32 bits, so it turns into kMax
  // instead of overflowing.
  const std::vector<Row> rows{
      {2, 3, {{ScrollUnit::Line, 1, -3, 0, 100}, {ScrollUnit::Line, 2, 0, -2, 100}}},
      {0, -1, {{ScrollUnit::Line, 1, 1, 0, 100}}},
      {5, 0, {{ScrollUnit::Line, 2, 0, -5, 100}}},
      {kMin, kMin, {{ScrollUnit::Line, 1, kMax, 0, 100}, {ScrollUnit::Line, 2, 0, kMax, 100}}},
      {kMax, 0, {{ScrollUnit::Line, 2, 0, -kMax, 100}}},
      {0, 0, {}},
  };
  for (const Row& row : rows) {
    recorder->clear();
    ASSERT_TRUE(apply({InputEvent::Scroll{row.dx, row.dy}}));
    std::vector<ScrollEvent> scrolls;
    for (const PostedEvent& event : recorder->events()) {
      // std::get throws on another kind of event, so a stray one fails the test instead of being
      // skipped.
      scrolls.push_back(std::get<ScrollEvent>(event));
    }
    EXPECT_EQ(scrolls, row.expected) << row.dx << ", " << row.dy;
  }
}

TEST_F(InjectorTest, ClickCountsGrowInsideTheIntervalPerButton) {
  // after is the time since the previous step, whichever button that used. A left click 499 ms
  // after the last one still raises the count to 3, but one after exactly 500 ms starts again at
  // 1. The right click in between doesn't break the left run: the next left click comes 20 ms
  // after its predecessor and counts 2.
  struct Step {
    milliseconds after;
    MouseButton button;
    std::int64_t count;
  };
  // The interval is the pointer's default, 500 ms; the injector was made at time 0.
  const std::vector<Step> steps{
      {milliseconds(100), MouseButton::Left, 1},  {milliseconds(200), MouseButton::Left, 2},
      {milliseconds(499), MouseButton::Left, 3},  {milliseconds(500), MouseButton::Left, 1},
      {milliseconds(10), MouseButton::Right, 1},  {milliseconds(10), MouseButton::Left, 2},
      {milliseconds(10), MouseButton::Middle, 1}, {milliseconds(10), MouseButton::Middle, 2},
      {milliseconds(600), MouseButton::Right, 1},
  };
  for (const Step& step : steps) {
    recorder->clear();
    advance(step.after);
    ASSERT_TRUE(apply({InputEvent::Click{step.button}}));
    const std::vector<MouseEvent> events = mouse_events();
    // One click is a press and a release, and both carry the same count.
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].click_state, step.count);
    EXPECT_EQ(events[1].click_state, step.count);
  }
  // Types and button numbers of presses and releases, at the pointer's place.
  const std::vector<std::tuple<MouseButton, MouseEventType, MouseEventType, std::uint32_t>> buttons{
      {MouseButton::Left, MouseEventType::LeftMouseDown, MouseEventType::LeftMouseUp, 0},
      {MouseButton::Right, MouseEventType::RightMouseDown, MouseEventType::RightMouseUp, 1},
      {MouseButton::Middle, MouseEventType::OtherMouseDown, MouseEventType::OtherMouseUp, 2}};
  for (const auto& [button, down, up, number] : buttons) {
    recorder->clear();
    ASSERT_TRUE(apply({InputEvent::Button{true, button}}));
    ASSERT_TRUE(apply({InputEvent::Button{false, button}}));
    const std::vector<MouseEvent> events = mouse_events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].type, down);
    EXPECT_EQ(events[1].type, up);
    EXPECT_EQ(events[0].button, number);
    EXPECT_EQ(events[1].button, number);
    EXPECT_EQ(events[0].location, (EventPoint{100, 100}));
    EXPECT_EQ(events[0].user_data, kSourceMarker);
  }
}

TEST_F(InjectorTest, KeysPauseBeforeEachEdgeAndMediaKeysGoAsSystemEvents) {
  ASSERT_TRUE(apply({InputEvent::Key{named(Kind::Return)}}));
  ASSERT_TRUE(apply({InputEvent::Key{named(Kind::MediaPlayPause)}}));
  ASSERT_TRUE(apply({InputEvent::Key{ch(0)}}));
  ASSERT_TRUE(apply({InputEvent::Key{named(Kind::VolumeUp)}}));
  // A pause stands before both the press and the release of an ordinary key, but media keys get
  // none. Character 0 succeeds and posts nothing, so the last pair belongs to VolumeUp, whose code
  // is 0.
  const std::vector<RecordedEntry> expected{
      pause_of(kKeyPause), key_down(36),     pause_of(kKeyPause), key_up(36),
      media(16, true),     media(16, false), media(0, true),      media(0, false)};
  EXPECT_EQ(recorder->entries(), expected);
}

TEST_F(InjectorTest, CombinationHoldsModifiersInOrderAndLetsGoInReverse) {
  ASSERT_TRUE(apply({InputEvent::Combo{{named(Kind::Control), named(Kind::Meta)}, ch(U'f')}}));
  // Control is 59, Meta 55 and f 3. The main key goes down and up while both modifiers are held,
  // and the modifier pressed last is released first.
  const std::vector<RecordedEntry> expected{
      pause_of(kKeyPause), key_down(59), pause_of(kKeyPause), key_down(55),
      pause_of(kKeyPause), key_down(3),  pause_of(kKeyPause), key_up(3),
      pause_of(kKeyPause), key_up(55),   pause_of(kKeyPause), key_up(59)};
  EXPECT_EQ(recorder->entries(), expected);
}

TEST_F(InjectorTest, FailedModifierPressLetsGoOfTheModifiersAlreadyDown) {
  // Only the press of Meta, code 55, is refused. Control and Shift are down by then, so they must
  // come up in reverse order, and Tab must never be pressed.
  recorder->refuse_events([](const PostedEvent& event) {
    const auto* key = std::get_if<KeyboardEvent>(&event);
    return key != nullptr && key->down && key->key_code == 55;
  });
  const Result<void> result = apply({InputEvent::Combo{
      {named(Kind::Control), named(Kind::Shift), named(Kind::Meta)}, named(Kind::Tab)}});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, kKeyPressFailed);
  const std::vector<PostedEvent> expected{key_down(59), key_down(56), key_up(56), key_up(59)};
  EXPECT_EQ(recorder->events(), expected);
  recorder->clear();
  // Destroying the injector releases whatever it still counts as held, so an empty record shows
  // that the failed combination also cleared its own bookkeeping.
  injector.reset();
  EXPECT_EQ(recorder->events(), std::vector<PostedEvent>{}) << "nothing was left held";
}

TEST_F(InjectorTest, DroppingTheInjectorReleasesWhatItHolds) {
  // Shift, the 1 key and the mute key stay down, while Alt is released again and must not show up
  // later. The releases come in reverse order of the presses, with the mute key let go as a system
  // event.
  ASSERT_TRUE(injector->key(named(Kind::Shift), true));
  ASSERT_TRUE(injector->key(ch(U'1'), true));
  ASSERT_TRUE(injector->key(named(Kind::VolumeMute), true));
  ASSERT_TRUE(injector->key(named(Kind::Alt), true));
  ASSERT_TRUE(injector->key(named(Kind::Alt), false));
  recorder->clear();
  injector.reset();
  const std::vector<PostedEvent> expected{media(7, false), key_up(83), key_up(56)};
  EXPECT_EQ(recorder->events(), expected);
}

// What typing posted, in order: chunks of text and key codes pressed through the injector.
using Typed = std::variant<std::u16string, std::uint16_t>;

// Expects strict pairs of press and release with the same content; at() throws if the last press
// has no release. Empty unicode text marks a real key press, and a chunk of text goes out with key
// code 0.
std::vector<Typed> typed(const std::vector<PostedEvent>& events) {
  std::vector<Typed> out;
  for (std::size_t i = 0; i < events.size(); i += 2) {
    const auto& down = std::get<KeyboardEvent>(events[i]);
    const auto& up = std::get<KeyboardEvent>(events.at(i + 1));
    EXPECT_TRUE(down.down);
    EXPECT_FALSE(up.down);
    EXPECT_EQ(down.unicode, up.unicode);
    EXPECT_EQ(down.key_code, up.key_code);
    if (down.unicode.empty()) {
      out.emplace_back(down.key_code);
    } else {
      EXPECT_EQ(down.key_code, 0);
      EXPECT_EQ(down.user_data, 0) << "chunks carry no marker";
      out.emplace_back(down.unicode);
    }
  }
  return out;
}

std::u16string units(std::u16string_view piece, std::size_t times) {
  std::u16string out;
  for (std::size_t i = 0; i < times; ++i) {
    out += piece;
  }
  return out;
}

std::string bytes(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) {
    out += piece;
  }
  return out;
}

TEST_F(InjectorTest, TypesTextInChunksWithTabAndLineFeedAsKeys) {
  struct Row {
    std::string text;
    std::vector<Typed> expected;
  };
  // A chunk is closed once it holds 19 or more UTF-16 units, and a character outside the 16-bit
  // range takes two that must stay together. Thus 45 letters split into 19, 19 and 7, and 18
  // letters plus an emoji fill one chunk of 20, while 17 letters plus an emoji reach 19 and push
  // the y into the next. Tab and line feed end the current chunk and go out as keys 48 and 36. A
  // carriage return is dropped, so "\r\n" gives one Return.
  const std::vector<Row> rows{
      {"ab\r\ncd", {u"ab", std::uint16_t{36}, u"cd"}},
      {bytes("x", 45), {units(u"x", 19), units(u"x", 19), units(u"x", 7)}},
      {bytes("\U0001F600", 10), {units(u"\U0001F600", 10)}},
      {bytes("\U0001F600", 11), {units(u"\U0001F600", 10), units(u"\U0001F600", 1)}},
      {bytes("x", 18) + "\U0001F600", {units(u"x", 18) + u"\U0001F600"}},
      {bytes("x", 17) + "\U0001F600y", {units(u"x", 17) + u"\U0001F600", u"y"}},
      {"\t", {std::uint16_t{48}}},
      {"\r", {}},
      {"a\tb\n", {u"a", std::uint16_t{48}, u"b", std::uint16_t{36}}},
      {"Gr\u00fc\u00dfe \u20ac", {u"Gr\u00fc\u00dfe \u20ac"}},
  };
  for (const Row& row : rows) {
    recorder->clear();
    ASSERT_TRUE(apply({InputEvent::Text{row.text}}));
    EXPECT_EQ(typed(recorder->events()), row.expected) << row.text;
    // Typing makes an event source of its own besides the injector's, so the last one made is
    // checked.
    EXPECT_EQ(recorder->sources_made().back(), platform::EventSourceState::HidSystem);
  }
}

TEST_F(InjectorTest, EveryFailureHasItsMessage) {
  struct Row {
    std::string name;
    InputEvent event;
    std::function<bool(const PostedEvent&)> refuse;
    std::string_view message;
    std::vector<PostedEvent> posted;
  };
  const auto is_mouse = [](const PostedEvent& e) { return std::holds_alternative<MouseEvent>(e); };
  const auto key_edge = [](bool down) {
    return [down](const PostedEvent& e) {
      const auto* key = std::get_if<KeyboardEvent>(&e);
      return key != nullptr && key->down == down;
    };
  };
  // The mask keeps bits 8 to 15 of data1, which hold the edge, so the key code above them plays no
  // part.
  const auto media_edge = [](bool down) {
    return [down](const PostedEvent& e) {
      const auto* system = std::get_if<platform::SystemDefinedEvent>(&e);
      return system != nullptr && ((system->data1 >> 8) & 0xff) == (down ? 0x0a : 0x0b);
    };
  };
  const auto chunks = [](const PostedEvent& e) {
    const auto* key = std::get_if<KeyboardEvent>(&e);
    return key != nullptr && !key->unicode.empty();
  };
  // Refused events are not recorded, so posted lists only what got through before the failure. The
  // release rows therefore still show the press. In the last row the predicate refuses chunks only
  // and would let the Return key pass, so an empty list proves that typing stopped at the first
  // chunk.
  const std::vector<Row> rows{
      {"move", {InputEvent::Move{1, 1}}, is_mouse, kMoveFailed, {}},
      {"glide_stops", {InputEvent::Glide{25, 8, 0}}, is_mouse, kMoveFailed, {}},
      {"button", {InputEvent::Button{true, MouseButton::Left}}, is_mouse, kButtonFailed, {}},
      {"click", {InputEvent::Click{MouseButton::Right}}, is_mouse, kButtonFailed, {}},
      {"scroll_stops_after_vertical",
       {InputEvent::Scroll{1, 1}},
       [](const PostedEvent& e) { return std::holds_alternative<ScrollEvent>(e); },
       kScrollFailed,
       {}},
      {"key_press", {InputEvent::Key{named(Kind::Escape)}}, key_edge(true), kKeyPressFailed, {}},
      {"key_release",
       {InputEvent::Key{named(Kind::Escape)}},
       key_edge(false),
       kKeyReleaseFailed,
       {key_down(53)}},
      {"special_press",
       {InputEvent::Key{named(Kind::MediaNextTrack)}},
       media_edge(true),
       kSpecialPressFailed,
       {}},
      {"special_release",
       {InputEvent::Key{named(Kind::MediaPrevTrack)}},
       media_edge(false),
       kSpecialReleaseFailed,
       {media(18, true)}},
      {"chunk_drops_the_rest", {InputEvent::Text{"ab\ncd"}}, chunks, kTypingEventFailed, {}},
  };
  for (const Row& row : rows) {
    recorder->clear();
    recorder->refuse_events(row.refuse);
    const Result<void> result = apply(row.event);
    ASSERT_FALSE(result) << row.name;
    EXPECT_EQ(result.error().message, row.message) << row.name;
    EXPECT_EQ(recorder->events(), row.posted) << row.name;
  }
  // Lifting the event refusal leaves the missing source as the only possible cause. The injector
  // already has its own source, so the refusal hits the one typing asks for.
  recorder->refuse_events(nullptr);
  recorder->refuse_sources(1);
  const Result<void> result = apply({InputEvent::Text{"abc"}});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, kNoTypingSource);
  EXPECT_EQ(input_error_line(result.error()),
            "input error: Simulate(\"couldn't create an event source\")");
}

TEST(KeyCodeLookup, LastMatchWinsAndNoMatchIsZero) {
  platform::FakeKeyboardLayoutSource us(platform::us_keyboard_layout(), nullptr);
  // The result 0 is ambiguous: it is the code of the a key and also the answer for no match. Plain
  // and shifted characters both count, so a and A share a code. The last match wins, which is why
  // 1 gives 83 although ! gives 18.
  const std::vector<std::pair<char32_t, std::uint16_t>> rows{
      {U'a', 0},   {U'c', 8},     {U'A', 0},      {U'!', 18},     {U'1', 83},         {U'0', 82},
      {U'.', 65},  {U'-', 78},    {U'=', 81},     {U'~', 50},     {U' ', 49},         {U'\t', 48},
      {U'\r', 36}, {U'\x1b', 71}, {U'\u00e9', 0}, {U'\u20ac', 0}, {U'\U0001F600', 0},
  };
  for (const auto& [c, code] : rows) {
    EXPECT_EQ(key_code_for_character(us, c), code) << static_cast<std::uint32_t>(c);
  }

  // Without layout data on the input source, the keyboard layout source answers.
  const auto custom = std::make_shared<const platform::KeyboardLayout>(
      std::initializer_list<platform::KeyboardLayout::Key>{
          {5, u"q", u"Q"}, {9, u"\u00e9", u"q"}, {20, u"qq", u""}, {127, u"w", u"W"}});
  // Key 9 yields q only when shifted but comes after key 5, so it wins. Key 20 would win over both
  // if its two-character output counted as a match. Key 127 shows that the search reaches that
  // far.
  platform::FakeKeyboardLayoutSource fallback(nullptr, custom);
  EXPECT_EQ(key_code_for_character(fallback, U'q'), 9);
  EXPECT_EQ(key_code_for_character(fallback, U'W'), 127);
  EXPECT_EQ(key_code_for_character(fallback, U'\u00e9'), 0) << "only ASCII characters match";

  platform::FakeKeyboardLayoutSource none(nullptr, nullptr);
  EXPECT_EQ(key_code_for_character(none, U'a'), 0);
}

}  // namespace
}  // namespace tavrinel
