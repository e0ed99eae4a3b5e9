#pragma once

// A test double of the text input sources: each answers the layout the test gives it, or none
// (nullptr).

#include "platform/keyboard_layout/keyboard_layout.h"

namespace tavrinel::platform {

class FakeKeyboardLayoutSource final : public KeyboardLayoutSource {
 public:
  FakeKeyboardLayoutSource(std::shared_ptr<const KeyboardLayout> input_source,
                           std::shared_ptr<const KeyboardLayout> layout_source)
      : input_source_(std::move(input_source)), layout_source_(std::move(layout_source)) {}

  std::shared_ptr<const KeyboardLayout> current_input_source_layout() override {
    return input_source_;
  }
  std::shared_ptr<const KeyboardLayout> current_keyboard_layout_source_layout() override {
    return layout_source_;
  }

 private:
  std::shared_ptr<const KeyboardLayout> input_source_;
  std::shared_ptr<const KeyboardLayout> layout_source_;
};

}  // namespace tavrinel::platform
