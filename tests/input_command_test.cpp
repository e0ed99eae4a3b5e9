/*
 * Tests how commands become input events and how key names are parsed. Four tables of rows feed
 * one parameterised test, which passes a row's command and Bluetooth flag to to_input_event and
 * compares the result with the row's expected event, or with nullopt where the command should
 * produce none. Small builders keep the rows short. Two plain tests at the end call parse_key_name
 * and is_media_key directly.
 */
#include "src/input_command.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "tests/input_test_support.h"

namespace tavrinel {
namespace {

using Kind = InputKey::Kind;

// Events carry 32-bit distances while commands carry doubles, so the tables expect a move of 1e12
// to stop at this limit instead of overflowing.
constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();
constexpr std::int32_t kMin = std::numeric_limits<std::int32_t>::min();
// Expected to count as 0 on its own axis only: {NaN, 3} still moves by (0, 3), and just a pair of
// NaNs gives no event.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

InputKey named(Kind kind) {
  return InputKey::named(kind);
}
InputKey ch(char32_t c) {
  return InputKey::character(c);
}

// Counts pieces, not bytes: 2000 times a two-byte letter is a string of 4000 bytes but 2000
// characters, which the text limit rows depend on.
std::string repeat(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) {
    out += piece;
  }
  return out;
}

struct Translation {
  // Becomes part of the test's name, so it may hold only letters, digits and underscores and must
  // be unique within its table.
  std::string name;
  Command command;
  // In these tables it changes the outcome of a move alone: Wi-Fi gives a Move, Bluetooth a Glide.
  // A scroll is expected to be the same over both.
  bool over_bluetooth;
  // nullopt means that the command gives no event at all, which is not the same as an event with
  // zero distances.
  std::optional<InputEvent> expected;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// Translation; without it a failure would show the row's raw bytes.
void PrintTo(const Translation& row, std::ostream* out) {
  *out << row.name;
}

class TranslationTest : public testing::TestWithParam<Translation> {};

TEST_P(TranslationTest, TurnsTheCommandIntoTheEvent) {
  const Translation& row = GetParam();
  EXPECT_EQ(to_input_event(row.command, row.over_bluetooth), row.expected);
}

InputEvent move(std::int32_t dx, std::int32_t dy) {
  return {InputEvent::Move{dx, dy}};
}
InputEvent scroll(std::int32_t dx, std::int32_t dy) {
  return {InputEvent::Scroll{dx, dy}};
}
InputEvent key(InputKey k) {
  return {InputEvent::Key{k}};
}
// The modifiers are listed in the order in which the command names them, after unknown ones are
// left out.
InputEvent combo(std::vector<InputKey> mods, InputKey k) {
  return {InputEvent::Combo{std::move(mods), k}};
}
InputEvent text(std::string s) {
  return {InputEvent::Text{std::move(s)}};
}
// Without modifiers the expected event is a plain Key; a Combo needs at least one modifier that is
// known.
Command key_command(std::string k, std::vector<std::string> mods = {}) {
  return {Command::Key{std::move(k), std::move(mods)}};
}

// Distances round to the nearest whole number with halves away from zero: -1.5 gives -2, 2.5 gives
// 3 and 0.49 gives 0. The event is dropped only when both axes end at 0, so {0.49, -2.5} still
// moves by (0, -3). 2147483647.4 lies just past the limit and must give exactly kMax. Button names
// are case-sensitive, and an unknown or empty one falls back to the left button.
INSTANTIATE_TEST_SUITE_P(
    Pointer, TranslationTest,
    testing::Values(
        Translation{"under_half_is_nothing", {Command::Move{0.4, -0.4}}, false, std::nullopt},
        Translation{"half_rounds_away", {Command::Move{0.5, 0}}, false, move(1, 0)},
        Translation{"negative_halves", {Command::Move{-1.5, 2.5}}, false, move(-2, 3)},
        Translation{"just_under_half", {Command::Move{0.49, -2.5}}, false, move(0, -3)},
        Translation{"huge_clamps", {Command::Move{1e12, -1e12}}, false, move(kMax, kMin)},
        Translation{"bounds_exactly",
                    {Command::Move{2147483647.4, -2147483648.4}},
                    false,
                    move(kMax, kMin)},
        Translation{"infinities_clamp", {Command::Move{-kInf, kInf}}, false, move(kMin, kMax)},
        Translation{"nan_is_zero", {Command::Move{kNaN, 3}}, false, move(0, 3)},
        Translation{"nan_both_is_nothing", {Command::Move{kNaN, kNaN}}, false, std::nullopt},
        Translation{"wifi_moves", {Command::Move{3, 4}}, false, move(3, 4)},
        Translation{"bluetooth_glides",
                    {Command::Move{3, 4}},
                    true,
                    InputEvent{InputEvent::Glide{25, 3, 4}}},
        Translation{"bluetooth_zero_is_nothing", {Command::Move{0.2, 0}}, true, std::nullopt},
        Translation{"scroll_wifi", {Command::Scroll{0, 2}}, false, scroll(0, 2)},
        Translation{"scroll_bluetooth", {Command::Scroll{0, 2}}, true, scroll(0, 2)},
        Translation{"scroll_zero_is_nothing", {Command::Scroll{-0.3, 0.3}}, false, std::nullopt},
        Translation{"scroll_clamps", {Command::Scroll{kNaN, 1e300}}, false, scroll(0, kMax)},
        Translation{"click_right",
                    {Command::Click{"right"}},
                    false,
                    InputEvent{InputEvent::Click{MouseButton::Right}}},
        Translation{"click_capital_right_is_left",
                    {Command::Click{"RIGHT"}},
                    false,
                    InputEvent{InputEvent::Click{MouseButton::Left}}},
        Translation{"click_middle",
                    {Command::Click{"middle"}},
                    false,
                    InputEvent{InputEvent::Click{MouseButton::Middle}}},
        Translation{"click_empty_is_left",
                    {Command::Click{""}},
                    false,
                    InputEvent{InputEvent::Click{MouseButton::Left}}},
        Translation{"button_down",
                    {Command::Button{"right", true}},
                    false,
                    InputEvent{InputEvent::Button{true, MouseButton::Right}}},
        Translation{"button_up",
                    {Command::Button{"left", false}},
                    false,
                    InputEvent{InputEvent::Button{false, MouseButton::Left}}}),
    [](const auto& info) { return info.param.name; });

// A key that is no known name must be exactly one well-formed UTF-8 character. "\xc1\x81" is an
// overlong form of "A", "\xed\xa0\x80" a surrogate and "\xe2\x82" a sequence cut short, so each
// gives nothing. "A" is lowered but the accented capital is not. Modifiers are parsed like keys:
// unknown ones are skipped and repeats stay, while an unknown main key drops the whole command,
// whatever its modifiers.
INSTANTIATE_TEST_SUITE_P(
    Keys, TranslationTest,
    testing::Values(
        Translation{"capital_letter_lowers", key_command("A"), false, key(ch(U'a'))},
        Translation{"accented_capital_keeps_case", key_command("\u00c9"), false,
                    key(ch(U'\u00c9'))},
        Translation{"accented_small", key_command("\u00e9"), false, key(ch(U'\u00e9'))},
        Translation{"outside_bmp", key_command("\U0001F600"), false, key(ch(U'\U0001F600'))},
        Translation{"digit", key_command("7"), false, key(ch(U'7'))},
        Translation{"two_letters", key_command("ab"), false, std::nullopt},
        Translation{"empty", key_command(""), false, std::nullopt},
        Translation{"capital_name_is_no_name", key_command("Enter"), false, std::nullopt},
        Translation{"ill_formed_byte", key_command("\xff"), false, std::nullopt},
        Translation{"overlong_form", key_command("\xc1\x81"), false, std::nullopt},
        Translation{"surrogate", key_command("\xed\xa0\x80"), false, std::nullopt},
        Translation{"cut_sequence", key_command("\xe2\x82"), false, std::nullopt},
        Translation{"seekfwd_is_right", key_command("seekfwd"), false,
                    key(named(Kind::RightArrow))},
        Translation{"mods_skip_unknown", key_command("c", {"cmd", "bogus", "shift"}), false,
                    combo({named(Kind::Meta), named(Kind::Shift)}, ch(U'c'))},
        Translation{"only_unknown_mods", key_command("c", {"bogus"}), false, key(ch(U'c'))},
        Translation{"unknown_key_ignores_mods", key_command("bogus", {"cmd"}), false, std::nullopt},
        Translation{"any_key_is_a_modifier_and_duplicates_stay",
                    key_command("x", {"volup", "Q", "shift", "shift"}), false,
                    combo({named(Kind::VolumeUp), ch(U'q'), named(Kind::Shift), named(Kind::Shift)},
                          ch(U'x'))},
        Translation{"media_key", key_command("playpause"), false,
                    key(named(Kind::MediaPlayPause))}),
    [](const auto& info) { return info.param.name; });

// The limit of 2000 counts code points: 2001 emoji of four bytes each are cut to 2000, which is
// 8000 bytes. An ill-formed byte in text is replaced by U+FFFD, where in a key name it drops the
// command. That literal is split after \xff because the "b" would otherwise be read as one more
// hex digit. Shortcut names must match exactly, in lower case.
INSTANTIATE_TEST_SUITE_P(
    TextAndShortcuts, TranslationTest,
    testing::Values(
        Translation{
            "text_cut_at_2000", {Command::Text{repeat("x", 2500)}}, false, text(repeat("x", 2000))},
        Translation{"text_2000_stays",
                    {Command::Text{repeat("\u00e9", 2000)}},
                    false,
                    text(repeat("\u00e9", 2000))},
        Translation{"outside_bmp_counts_once",
                    {Command::Text{repeat("\U0001F600", 2001)}},
                    false,
                    text(repeat("\U0001F600", 2000))},
        Translation{"empty_text", {Command::Text{""}}, false, std::nullopt},
        Translation{"ill_formed_text_replaced",
                    {Command::Text{"a\xff"
                                   "b"}},
                    false,
                    text("a\uFFFDb")},
        Translation{"copy", {Command::Action{"copy"}}, false, combo({named(Kind::Meta)}, ch(U'c'))},
        Translation{"undo", {Command::Action{"undo"}}, false, combo({named(Kind::Meta)}, ch(U'z'))},
        Translation{
            "paste", {Command::Action{"paste"}}, false, combo({named(Kind::Meta)}, ch(U'v'))},
        Translation{"search",
                    {Command::Action{"search"}},
                    false,
                    combo({named(Kind::Meta)}, named(Kind::Space))},
        Translation{"switch_app",
                    {Command::Action{"switch_app"}},
                    false,
                    combo({named(Kind::Meta)}, named(Kind::Tab))},
        Translation{"fullscreen",
                    {Command::Action{"fullscreen"}},
                    false,
                    combo({named(Kind::Control), named(Kind::Meta)}, ch(U'f'))},
        Translation{"capital_shortcut", {Command::Action{"Fullscreen"}}, false, std::nullopt},
        Translation{"unknown_shortcut", {Command::Action{""}}, false, std::nullopt}),
    [](const auto& info) { return info.param.name; });

// Commands that are neither pointer nor keyboard input must give no event, even when they carry a
// value; the url row checks this with the Bluetooth flag set.
INSTANTIATE_TEST_SUITE_P(
    NotInput, TranslationTest,
    testing::Values(Translation{"volume", {Command::Volume{10}}, false, std::nullopt},
                    Translation{"ping", {Command::Ping{}}, false, std::nullopt},
                    Translation{"forget", {Command::Forget{}}, false, std::nullopt},
                    Translation{"apps", {Command::Apps{}}, false, std::nullopt},
                    Translation{"open", {Command::Open{"abc"}}, false, std::nullopt},
                    Translation{"url", {Command::Url{"https://a"}}, true, std::nullopt},
                    Translation{"icon", {Command::Icon{"abc"}}, false, std::nullopt}),
    [](const auto& info) { return info.param.name; });

TEST(KeyNames, EveryNameHasItsKey) {
  // Several names share a key: "cmd", "win" and "meta" give Meta, "opt" and "alt" give Alt, and
  // the two seek names give the plain arrows.
  const std::vector<std::pair<std::string_view, Kind>> names{
      {"up", Kind::UpArrow},
      {"down", Kind::DownArrow},
      {"left", Kind::LeftArrow},
      {"right", Kind::RightArrow},
      {"esc", Kind::Escape},
      {"tab", Kind::Tab},
      {"enter", Kind::Return},
      {"space", Kind::Space},
      {"backspace", Kind::Backspace},
      {"ctrl", Kind::Control},
      {"shift", Kind::Shift},
      {"meta", Kind::Meta},
      {"cmd", Kind::Meta},
      {"win", Kind::Meta},
      {"alt", Kind::Alt},
      {"opt", Kind::Alt},
      {"f11", Kind::F11},
      {"next", Kind::MediaNextTrack},
      {"prev", Kind::MediaPrevTrack},
      {"playpause", Kind::MediaPlayPause},
      {"mute", Kind::VolumeMute},
      {"volup", Kind::VolumeUp},
      {"voldown", Kind::VolumeDown},
      {"seekfwd", Kind::RightArrow},
      {"seekback", Kind::LeftArrow},
  };
  for (const auto& [name, kind] : names) {
    EXPECT_EQ(parse_key_name(name), named(kind)) << name;
  }
  // The explicit length matters: built from "\0" alone, the view would stop at the terminator and
  // be empty. One NUL is a character like any other, while an empty name is no key.
  EXPECT_EQ(parse_key_name(std::string_view("\0", 1)), ch(0));
}

TEST(KeyNames, MediaKeysAreExactlyTheSix) {
  for (std::string_view name : {"next", "prev", "mute", "volup", "voldown", "playpause"}) {
    EXPECT_TRUE(is_media_key(name)) << name;
  }
  // The seek names are left out because they stand for arrow keys. "Next" and "playpause " check
  // that case and a trailing space are not forgiven.
  for (std::string_view name : {"seekfwd", "seekback", "Next", "up", "", "f11", "playpause "}) {
    EXPECT_FALSE(is_media_key(name)) << name;
  }
}

}  // namespace
}  // namespace tavrinel
