/*
 * Keeps the text of each key in two parallel tables indexed by key code, one for plain presses and
 * one for Shift, and answers lookups from them. The constructor fills the tables once and
 * translate only reads them, so one layout can be shared by many readers. us_keyboard_layout
 * builds its table on the first call and hands out the same object afterwards.
 */
#include "platform/keyboard_layout/keyboard_layout.h"

namespace tavrinel::platform {

// Codes missing from the list keep the empty strings the arrays start with, which is how translate
// reports a key that types nothing. When a code is listed twice, the later entry replaces the
// earlier one.
KeyboardLayout::KeyboardLayout(std::initializer_list<Key> keys) {
  for (const Key& key : keys) {
    // The code is the array index, so an entry of 128 or more is skipped silently; storing it
    // would write past the end of both tables.
    if (key.code < kKeyCodes) {
      plain_[key.code] = key.plain;
      shifted_[key.code] = key.shifted;
    }
  }
}

// The reference points into this layout's own tables, so it is good only while the layout lives.
// With the US layout, code 18 gives "1", or "!" with Shift; code 52 is not listed and gives the
// empty string.
const std::u16string& KeyboardLayout::translate(std::uint16_t key_code, bool shift) const {
  // Static because the function returns a reference: an ordinary local string would be gone by the
  // time the caller read it.
  static const std::u16string nothing;
  if (key_code >= kKeyCodes) {
    return nothing;
  }
  return shift ? shifted_[key_code] : plain_[key_code];
}

// The function-local static is initialised once, even if several threads make the first call
// together.
std::shared_ptr<const KeyboardLayout> us_keyboard_layout() {
  // What each key of the US layout types. Keys that type a control character (Return, Tab,
  // Delete, Escape, the arrows, the function and navigation keys) are listed with it; modifier
  // and volume keys type nothing. The keypad types the same with and without Shift.
  static const auto layout =
      std::make_shared<const KeyboardLayout>(std::initializer_list<KeyboardLayout::Key>{
          {0, u"a", u"A"},
          {1, u"s", u"S"},
          {2, u"d", u"D"},
          {3, u"f", u"F"},
          {4, u"h", u"H"},
          {5, u"g", u"G"},
          {6, u"z", u"Z"},
          {7, u"x", u"X"},
          {8, u"c", u"C"},
          {9, u"v", u"V"},
          {10, u"\u00a7", u"\u00b1"},
          {11, u"b", u"B"},
          {12, u"q", u"Q"},
          {13, u"w", u"W"},
          {14, u"e", u"E"},
          {15, u"r", u"R"},
          {16, u"y", u"Y"},
          {17, u"t", u"T"},
          {18, u"1", u"!"},
          {19, u"2", u"@"},
          {20, u"3", u"#"},
          {21, u"4", u"$"},
          {22, u"6", u"^"},
          {23, u"5", u"%"},
          {24, u"=", u"+"},
          {25, u"9", u"("},
          {26, u"7", u"&"},
          {27, u"-", u"_"},
          {28, u"8", u"*"},
          {29, u"0", u")"},
          {30, u"]", u"}"},
          {31, u"o", u"O"},
          {32, u"u", u"U"},
          {33, u"[", u"{"},
          {34, u"i", u"I"},
          {35, u"p", u"P"},
          {36, u"\r", u"\r"},
          {37, u"l", u"L"},
          {38, u"j", u"J"},
          {39, u"'", u"\""},
          {40, u"k", u"K"},
          {41, u";", u":"},
          {42, u"\\", u"|"},
          {43, u",", u"<"},
          {44, u"/", u"?"},
          {45, u"n", u"N"},
          {46, u"m", u"M"},
          {47, u".", u">"},
          {48, u"\t", u"\t"},
          {49, u" ", u" "},
          {50, u"`", u"~"},
          {51, u"\x08", u"\x08"},
          {53, u"\x1b", u"\x1b"},
          {64, u"\x10", u"\x10"},
          {65, u".", u"."},
          {67, u"*", u"*"},
          {69, u"+", u"+"},
          {71, u"\x1b", u"\x1b"},
          {75, u"/", u"/"},
          {76, u"\x03", u"\x03"},
          {78, u"-", u"-"},
          {79, u"\x10", u"\x10"},
          {80, u"\x10", u"\x10"},
          {81, u"=", u"="},
          {82, u"0", u"0"},
          {83, u"1", u"1"},
          {84, u"2", u"2"},
          {85, u"3", u"3"},
          {86, u"4", u"4"},
          {87, u"5", u"5"},
          {88, u"6", u"6"},
          {89, u"7", u"7"},
          {90, u"\x10", u"\x10"},
          {91, u"8", u"8"},
          {92, u"9", u"9"},
          {96, u"\x10", u"\x10"},
          {97, u"\x10", u"\x10"},
          {98, u"\x10", u"\x10"},
          {99, u"\x10", u"\x10"},
          {100, u"\x10", u"\x10"},
          {101, u"\x10", u"\x10"},
          {103, u"\x10", u"\x10"},
          {105, u"\x10", u"\x10"},
          {106, u"\x10", u"\x10"},
          {107, u"\x10", u"\x10"},
          {109, u"\x10", u"\x10"},
          {111, u"\x10", u"\x10"},
          {113, u"\x10", u"\x10"},
          {114, u"\x05", u"\x05"},
          {115, u"\x01", u"\x01"},
          {116, u"\x0b", u"\x0b"},
          {117, u"\x7f", u"\x7f"},
          {118, u"\x10", u"\x10"},
          {119, u"\x04", u"\x04"},
          {120, u"\x10", u"\x10"},
          {121, u"\x0c", u"\x0c"},
          {122, u"\x10", u"\x10"},
          {123, u"\x1c", u"\x1c"},
          {124, u"\x1d", u"\x1d"},
          {125, u"\x1f", u"\x1f"},
          {126, u"\x1e", u"\x1e"},
      });
  // Returns a copy of the pointer, so the caller shares ownership of the one const table.
  return layout;
}

}  // namespace tavrinel::platform
