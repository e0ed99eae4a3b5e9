/*
 * Gives GoogleTest printers for keys and events. It finds them by argument-dependent lookup, so
 * they must stay in the namespace of the types they print. The event printer visits the variant
 * and uses the key printer for the keys inside key presses and combinations.
 */
#pragma once

// Readable failure messages for input events in tests.

#include <ostream>

#include "src/input_event.h"

namespace tavrinel {

inline void PrintTo(const InputKey& key, std::ostream* out) {
  // Hex output sticks to a stream, so std::dec is needed to keep numbers printed after the key
  // decimal.
  if (key.is_character()) {
    *out << "Unicode(U+" << std::hex << static_cast<std::uint32_t>(key.unicode) << std::dec << ")";
  } else {
    *out << "Named(" << static_cast<int>(key.kind) << ")";
  }
}

inline void PrintTo(const InputEvent& event, std::ostream* out) {
  // The last branch takes combinations without checking the type, so a new alternative without
  // mods and key would fail to compile here.
  std::visit(
      [out](const auto& e) {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, InputEvent::Move>) {
          *out << "Move(" << e.dx << ", " << e.dy << ")";
        } else if constexpr (std::is_same_v<E, InputEvent::Glide>) {
          *out << "Glide(" << e.glide_ms << " ms, " << e.dx << ", " << e.dy << ")";
        } else if constexpr (std::is_same_v<E, InputEvent::Button>) {
          *out << "Button(" << static_cast<int>(e.button) << (e.down ? ", down)" : ", up)");
        } else if constexpr (std::is_same_v<E, InputEvent::Scroll>) {
          *out << "Scroll(" << e.dx << ", " << e.dy << ")";
        } else if constexpr (std::is_same_v<E, InputEvent::Click>) {
          *out << "Click(" << static_cast<int>(e.button) << ")";
        } else if constexpr (std::is_same_v<E, InputEvent::Key>) {
          *out << "Key(";
          PrintTo(e.key, out);
          *out << ")";
        } else if constexpr (std::is_same_v<E, InputEvent::Text>) {
          *out << "Text(" << e.s.size() << " bytes)";
        } else {
          *out << "Combo([";
          for (const InputKey& mod : e.mods) {
            PrintTo(mod, out);
            *out << " ";
          }
          *out << "], ";
          PrintTo(e.key, out);
          *out << ")";
        }
      },
      event.value);
}

}  // namespace tavrinel
