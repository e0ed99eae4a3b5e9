#include "platform/events/x11_event_poster.h"

#include <X11/XF86keysym.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tavrinel::platform {

namespace {

constexpr KeySym kUnicodeKeysymBase = 0x1000000;
constexpr int kScrollUp = 4;
constexpr int kScrollDown = 5;
constexpr int kScrollLeft = 6;
constexpr int kScrollRight = 7;

// What each Mac virtual key code presses: the keys of the US layout, the keypad, the function
// and navigation keys, and the modifiers (Command is Super).
KeySym keysym_for_key_code(std::uint16_t code) {
  static const std::array<KeySym, 128> table = [] {
    std::array<KeySym, 128> t{};
    const std::pair<std::uint16_t, KeySym> keys[] = {
        {0, XK_a},
        {1, XK_s},
        {2, XK_d},
        {3, XK_f},
        {4, XK_h},
        {5, XK_g},
        {6, XK_z},
        {7, XK_x},
        {8, XK_c},
        {9, XK_v},
        {10, XK_section},
        {11, XK_b},
        {12, XK_q},
        {13, XK_w},
        {14, XK_e},
        {15, XK_r},
        {16, XK_y},
        {17, XK_t},
        {18, XK_1},
        {19, XK_2},
        {20, XK_3},
        {21, XK_4},
        {22, XK_6},
        {23, XK_5},
        {24, XK_equal},
        {25, XK_9},
        {26, XK_7},
        {27, XK_minus},
        {28, XK_8},
        {29, XK_0},
        {30, XK_bracketright},
        {31, XK_o},
        {32, XK_u},
        {33, XK_bracketleft},
        {34, XK_i},
        {35, XK_p},
        {36, XK_Return},
        {37, XK_l},
        {38, XK_j},
        {39, XK_apostrophe},
        {40, XK_k},
        {41, XK_semicolon},
        {42, XK_backslash},
        {43, XK_comma},
        {44, XK_slash},
        {45, XK_n},
        {46, XK_m},
        {47, XK_period},
        {48, XK_Tab},
        {49, XK_space},
        {50, XK_grave},
        {51, XK_BackSpace},
        {53, XK_Escape},
        {54, XK_Super_R},
        {55, XK_Super_L},
        {56, XK_Shift_L},
        {57, XK_Caps_Lock},
        {58, XK_Alt_L},
        {59, XK_Control_L},
        {60, XK_Shift_R},
        {61, XK_Alt_R},
        {62, XK_Control_R},
        {64, XK_F17},
        {65, XK_KP_Decimal},
        {67, XK_KP_Multiply},
        {69, XK_KP_Add},
        {71, XK_Clear},
        {72, XF86XK_AudioRaiseVolume},
        {73, XF86XK_AudioLowerVolume},
        {74, XF86XK_AudioMute},
        {75, XK_KP_Divide},
        {76, XK_KP_Enter},
        {78, XK_KP_Subtract},
        {79, XK_F18},
        {80, XK_F19},
        {81, XK_KP_Equal},
        {82, XK_KP_0},
        {83, XK_KP_1},
        {84, XK_KP_2},
        {85, XK_KP_3},
        {86, XK_KP_4},
        {87, XK_KP_5},
        {88, XK_KP_6},
        {89, XK_KP_7},
        {90, XK_F20},
        {91, XK_KP_8},
        {92, XK_KP_9},
        {96, XK_F5},
        {97, XK_F6},
        {98, XK_F7},
        {99, XK_F3},
        {100, XK_F8},
        {101, XK_F9},
        {103, XK_F11},
        {105, XK_F13},
        {106, XK_F16},
        {107, XK_F14},
        {109, XK_F10},
        {111, XK_F12},
        {113, XK_F15},
        {114, XK_Help},
        {115, XK_Home},
        {116, XK_Prior},
        {117, XK_Delete},
        {118, XK_F4},
        {119, XK_End},
        {120, XK_F2},
        {121, XK_Next},
        {122, XK_F1},
        {123, XK_Left},
        {124, XK_Right},
        {125, XK_Down},
        {126, XK_Up},
    };
    for (const auto& [code, keysym] : keys) {
      t[code] = keysym;
    }
    return t;
  }();
  return code < table.size() ? table[code] : NoSymbol;
}

KeySym keysym_for_media_key(std::int64_t code) {
  switch (code) {
    case kMediaKeySoundUp:
      return XF86XK_AudioRaiseVolume;
    case kMediaKeySoundDown:
      return XF86XK_AudioLowerVolume;
    case kMediaKeyMute:
      return XF86XK_AudioMute;
    case kMediaKeyPlay:
      return XF86XK_AudioPlay;
    case kMediaKeyNext:
      return XF86XK_AudioNext;
    case kMediaKeyPrevious:
      return XF86XK_AudioPrev;
    default:
      return NoSymbol;
  }
}

// The keysym that types one character: Latin-1 characters have keysyms of the same value, the
// control characters with a key of their own get that key, every other character its Unicode
// keysym. Control characters without a key type nothing.
KeySym keysym_for_character(char32_t c) {
  switch (c) {
    case 0x08:
      return XK_BackSpace;
    case 0x09:
      return XK_Tab;
    case 0x0A:
    case 0x0D:
      return XK_Return;
    case 0x1B:
      return XK_Escape;
    case 0x7F:
      return XK_Delete;
    default:
      break;
  }
  if (c < 0x20 || (c >= 0x80 && c < 0xA0)) {
    return NoSymbol;
  }
  if (c < 0x100) {
    return c;
  }
  return kUnicodeKeysymBase + c;
}

// UTF-16 to scalar values; a lone surrogate becomes U+FFFD.
std::u32string scalars_of(const std::u16string& text) {
  std::u32string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char16_t unit = text[i];
    if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
        text[i + 1] <= 0xDFFF) {
      out.push_back(0x10000 + ((static_cast<char32_t>(unit) - 0xD800) << 10) +
                    (static_cast<char32_t>(text[i + 1]) - 0xDC00));
      ++i;
    } else if (unit >= 0xD800 && unit <= 0xDFFF) {
      out.push_back(0xFFFD);
    } else {
      out.push_back(unit);
    }
  }
  return out;
}

// X coordinates travel as 16-bit numbers: keep positions inside that range so they never wrap.
int x_coordinate(double value) {
  if (std::isnan(value)) {
    return 0;
  }
  return static_cast<int>(std::clamp(std::trunc(value), -32768.0, 32767.0));
}

// One connection to the X server, shared by every source of a poster.
//
// Keys are found on the current keymap, with Shift added for a keysym that only the shifted
// level gives. A keysym that no key gives borrows a spare keycode (one with no keysyms): the
// keycode is mapped to it and stays mapped after the press, because clients read the new keymap
// only when they handle the change notice, which may come after a quick restore. Borrowed
// keycodes are reused least recently used first, a keysym still mapped is pressed again without
// a change, and every borrowed keycode is restored when the connection closes.
class X11Connection {
 public:
  explicit X11Connection(Display* display) : display_(display) {}
  ~X11Connection() {
    for (const KeyCode code : borrowed_) {
      map_code(code, NoSymbol);
    }
    XSync(display_, False);
    XCloseDisplay(display_);
  }
  X11Connection(const X11Connection&) = delete;
  X11Connection& operator=(const X11Connection&) = delete;

  bool mouse(const MouseEvent& event) {
    std::lock_guard lock(mutex_);
    const int x = x_coordinate(event.location.x);
    const int y = x_coordinate(event.location.y);
    XTestFakeMotionEvent(display_, -1, x, y, CurrentTime);
    switch (event.type) {
      case MouseEventType::MouseMoved:
      case MouseEventType::LeftMouseDragged:
      case MouseEventType::RightMouseDragged:
        break;
      case MouseEventType::LeftMouseDown:
      case MouseEventType::RightMouseDown:
      case MouseEventType::OtherMouseDown:
        XTestFakeButtonEvent(display_, x_button(event.button), True, CurrentTime);
        break;
      case MouseEventType::LeftMouseUp:
      case MouseEventType::RightMouseUp:
      case MouseEventType::OtherMouseUp:
        XTestFakeButtonEvent(display_, x_button(event.button), False, CurrentTime);
        break;
    }
    XSync(display_, False);
    return true;
  }

  bool scroll(const ScrollEvent& event) {
    std::lock_guard lock(mutex_);
    wheel(event.wheel1, kScrollUp, kScrollDown);
    if (event.wheel_count >= 2) {
      wheel(event.wheel2, kScrollLeft, kScrollRight);
    }
    XSync(display_, False);
    return true;
  }

  bool keyboard(const KeyboardEvent& event) {
    std::lock_guard lock(mutex_);
    if (!event.unicode.empty()) {
      // The text goes with the key-down; the key-up that follows has nothing left to do.
      return !event.down || type(scalars_of(event.unicode));
    }
    const KeySym keysym = keysym_for_key_code(event.key_code);
    if (keysym == NoSymbol) {
      return false;
    }
    return event.down ? press(keysym) : release(keysym);
  }

  bool system_defined(const SystemDefinedEvent& event) {
    if (event.subtype != kSubtypeAuxiliaryKey) {
      return true;
    }
    const KeySym keysym = keysym_for_media_key((event.data1 >> 16) & 0xffff);
    if (keysym == NoSymbol) {
      return false;
    }
    std::lock_guard lock(mutex_);
    switch ((event.data1 >> 8) & 0xff) {
      case kAuxiliaryKeyDown:
        return press(keysym);
      case kAuxiliaryKeyUp:
        return release(keysym);
      default:
        return true;
    }
  }

 private:
  struct Place {
    KeyCode code = 0;
    bool shift = false;
  };
  struct Held {
    KeyCode code = 0;
    bool added_shift = false;
  };
  // The keyboard mapping of every keycode, as the server has it now.
  class KeyboardMap {
   public:
    explicit KeyboardMap(Display* display) {
      XDisplayKeycodes(display, &min_code_, &max_code_);
      map_ = XGetKeyboardMapping(display, static_cast<KeyCode>(min_code_),
                                 max_code_ - min_code_ + 1, &per_code_);
    }
    ~KeyboardMap() {
      if (map_ != nullptr) {
        XFree(map_);
      }
    }
    KeyboardMap(const KeyboardMap&) = delete;
    KeyboardMap& operator=(const KeyboardMap&) = delete;

    // The first keycode that gives `keysym` without modifiers, else the first with Shift.
    std::optional<Place> find(KeySym keysym) const {
      for (int level = 0; level < std::min(per_code_, 2); ++level) {
        for (int code = min_code_; code <= max_code_ && map_ != nullptr; ++code) {
          if (at(code, level) == keysym) {
            return Place{static_cast<KeyCode>(code), level == 1};
          }
        }
      }
      return std::nullopt;
    }

    // Keycodes with no keysym at all, highest first.
    std::vector<KeyCode> empty_codes() const {
      std::vector<KeyCode> codes;
      for (int code = max_code_; code >= min_code_ && map_ != nullptr; --code) {
        bool empty = true;
        for (int level = 0; level < per_code_; ++level) {
          empty = empty && at(code, level) == NoSymbol;
        }
        if (empty) {
          codes.push_back(static_cast<KeyCode>(code));
        }
      }
      return codes;
    }

   private:
    KeySym at(int code, int level) const { return map_[(code - min_code_) * per_code_ + level]; }

    int min_code_ = 0;
    int max_code_ = 0;
    int per_code_ = 0;
    KeySym* map_ = nullptr;
  };

  static unsigned x_button(std::uint32_t button) {
    switch (button) {
      case kMouseButtonRight:
        return Button3;
      case kMouseButtonCenter:
        return Button2;
      default:
        return Button1;
    }
  }

  void wheel(std::int32_t value, int positive_button, int negative_button) {
    const std::int64_t clicks = std::min<std::int64_t>(std::abs(static_cast<std::int64_t>(value)),
                                                       static_cast<std::int64_t>(kMaxWheelClicks));
    const unsigned button = static_cast<unsigned>(value > 0 ? positive_button : negative_button);
    for (std::int64_t i = 0; i < clicks; ++i) {
      XTestFakeButtonEvent(display_, button, True, CurrentTime);
      XTestFakeButtonEvent(display_, button, False, CurrentTime);
    }
  }

  bool type(const std::u32string& text) {
    for (const char32_t c : text) {
      const KeySym keysym = keysym_for_character(c);
      if (keysym != NoSymbol && !(press(keysym) && release(keysym))) {
        return false;
      }
    }
    return true;
  }

  void map_code(KeyCode code, KeySym keysym) {
    std::array<KeySym, 2> syms{keysym, keysym};
    XChangeKeyboardMapping(display_, code, static_cast<int>(syms.size()), syms.data(), 1);
  }

  bool is_held(KeyCode code) const {
    return std::any_of(held_.begin(), held_.end(),
                       [code](const auto& held) { return held.second.code == code; });
  }

  // A keycode for a keysym that no key gives: an empty keycode, else the borrowed keycode used
  // least recently that is not held down; 0 when there is none.
  KeyCode borrow(KeySym keysym, const KeyboardMap& map) {
    KeyCode code = 0;
    for (const KeyCode empty : map.empty_codes()) {
      if (!is_held(empty)) {
        code = empty;
        break;
      }
    }
    const auto reused =
        std::find_if(borrowed_.begin(), borrowed_.end(), [this](KeyCode b) { return !is_held(b); });
    if (code == 0 && reused != borrowed_.end()) {
      code = *reused;
    }
    if (code == 0) {
      return 0;
    }
    std::erase(borrowed_, code);
    borrowed_.push_back(code);
    map_code(code, keysym);
    XSync(display_, False);
    return code;
  }

  bool shift_is_down() {
    std::array<char, 32> keys{};
    XQueryKeymap(display_, keys.data());
    for (const KeySym shift : {XK_Shift_L, XK_Shift_R}) {
      const KeyCode code = XKeysymToKeycode(display_, shift);
      if (code != 0 && (keys[code / 8] & (1 << (code % 8))) != 0) {
        return true;
      }
    }
    return false;
  }

  bool press(KeySym keysym) {
    Held held;
    const KeyboardMap map(display_);
    if (const std::optional<Place> place = map.find(keysym)) {
      held.code = place->code;
      if (place->shift && !shift_is_down()) {
        const KeyCode shift = XKeysymToKeycode(display_, XK_Shift_L);
        if (shift != 0) {
          XTestFakeKeyEvent(display_, shift, True, CurrentTime);
          held.added_shift = true;
        }
      }
      // A borrowed keycode pressed again counts as used now.
      const auto found = std::find(borrowed_.begin(), borrowed_.end(), held.code);
      if (found != borrowed_.end()) {
        std::rotate(found, found + 1, borrowed_.end());
      }
    } else {
      held.code = borrow(keysym, map);
      if (held.code == 0) {
        return false;
      }
    }
    XTestFakeKeyEvent(display_, held.code, True, CurrentTime);
    XSync(display_, False);
    held_[keysym] = held;
    return true;
  }

  bool release(KeySym keysym) {
    const auto found = held_.find(keysym);
    if (found == held_.end()) {
      if (const std::optional<Place> place = KeyboardMap(display_).find(keysym)) {
        XTestFakeKeyEvent(display_, place->code, False, CurrentTime);
        XSync(display_, False);
      }
      return true;
    }
    const Held held = found->second;
    held_.erase(found);
    XTestFakeKeyEvent(display_, held.code, False, CurrentTime);
    if (held.added_shift) {
      XTestFakeKeyEvent(display_, XKeysymToKeycode(display_, XK_Shift_L), False, CurrentTime);
    }
    XSync(display_, False);
    return true;
  }

  std::mutex mutex_;
  Display* display_;
  std::map<KeySym, Held> held_;
  std::vector<KeyCode> borrowed_;  // least recently used first
};

class X11Source final : public EventSource {
 public:
  explicit X11Source(std::shared_ptr<X11Connection> connection)
      : connection_(std::move(connection)) {}

  bool post_mouse(const MouseEvent& event) override { return connection_->mouse(event); }
  bool post_scroll(const ScrollEvent& event) override { return connection_->scroll(event); }
  bool post_keyboard(const KeyboardEvent& event) override { return connection_->keyboard(event); }
  bool post_system_defined(const SystemDefinedEvent& event) override {
    return connection_->system_defined(event);
  }

 private:
  std::shared_ptr<X11Connection> connection_;
};

class X11EventPoster final : public EventPoster {
 public:
  explicit X11EventPoster(std::shared_ptr<X11Connection> connection)
      : connection_(std::move(connection)) {}

  std::unique_ptr<EventSource> create_source(EventSourceState) override {
    return std::make_unique<X11Source>(connection_);
  }

 private:
  std::shared_ptr<X11Connection> connection_;
};

}  // namespace

Result<std::unique_ptr<EventPoster>> make_x11_event_poster(std::string_view display_name) {
  const std::string name(display_name);
  Display* display = XOpenDisplay(name.empty() ? nullptr : name.c_str());
  if (display == nullptr) {
    return make_error("cannot open the X display " + (name.empty() ? "named by DISPLAY" : name));
  }
  auto connection = std::make_shared<X11Connection>(display);
  int event_base = 0;
  int error_base = 0;
  int major = 0;
  int minor = 0;
  if (!XTestQueryExtension(display, &event_base, &error_base, &major, &minor)) {
    return make_error("the X server has no XTest extension");
  }
  return std::unique_ptr<EventPoster>(std::make_unique<X11EventPoster>(std::move(connection)));
}

}  // namespace tavrinel::platform
