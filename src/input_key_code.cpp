/*
 * Finds a character's key code by trying the layout's codes in turn, using the second layout
 * source when the first has none.
 */
#include "src/input_key_code.h"

namespace tavrinel {

std::uint16_t key_code_for_character(platform::KeyboardLayoutSource& layouts, char32_t c) {
  std::shared_ptr<const platform::KeyboardLayout> layout = layouts.current_input_source_layout();
  if (!layout) {
    layout = layouts.current_keyboard_layout_source_layout();
  }
  if (!layout || c >= 0x80) {
    return 0;
  }
  const std::u16string wanted(1, static_cast<char16_t>(c));
  std::uint16_t found = 0;
  for (std::uint16_t code = 0; code < platform::KeyboardLayout::kKeyCodes; ++code) {
    for (const bool shift : {false, true}) {
      if (layout->translate(code, shift) == wanted) {
        // The search goes on after a match, so matches at 10 and 60 give 60.
        found = code;
      }
    }
  }
  return found;
}

}  // namespace tavrinel
