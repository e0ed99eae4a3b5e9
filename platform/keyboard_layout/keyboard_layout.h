#pragma once

// Keyboard layouts as the Mac's text input sources give them: for each virtual key code, the
// text it types without modifiers and with Shift. On the Mac the current input source (or, when
// it has no layout data, the current keyboard layout source) answers; elsewhere the Mac's US
// layout stands in.

#include <array>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>

namespace tavrinel::platform {

class KeyboardLayout {
 public:
  // One key of a layout table.
  struct Key {
    std::uint16_t code = 0;
    std::u16string plain;
    std::u16string shifted;
  };

  static constexpr std::size_t kKeyCodes = 128;

  explicit KeyboardLayout(std::initializer_list<Key> keys);

  // The text `key_code` types (with Shift held when `shift`); empty when it types nothing or is
  // not a key of the layout.
  const std::u16string& translate(std::uint16_t key_code, bool shift) const;

 private:
  std::array<std::u16string, kKeyCodes> plain_;
  std::array<std::u16string, kKeyCodes> shifted_;
};

// The Mac's US layout, key code by key code.
std::shared_ptr<const KeyboardLayout> us_keyboard_layout();

class KeyboardLayoutSource {
 public:
  virtual ~KeyboardLayoutSource() = default;

  // The layout data of the current keyboard input source; nullptr when it has none.
  virtual std::shared_ptr<const KeyboardLayout> current_input_source_layout() = 0;
  // The layout data of the current keyboard layout input source; nullptr when it has none.
  virtual std::shared_ptr<const KeyboardLayout> current_keyboard_layout_source_layout() = 0;
};

// Both sources answer the Mac's US layout: key codes posted here are the Mac's, and the event
// layer maps them through the same layout.
class UsKeyboardLayoutSource final : public KeyboardLayoutSource {
 public:
  std::shared_ptr<const KeyboardLayout> current_input_source_layout() override {
    return us_keyboard_layout();
  }
  std::shared_ptr<const KeyboardLayout> current_keyboard_layout_source_layout() override {
    return us_keyboard_layout();
  }
};

}  // namespace tavrinel::platform
