#include "platform/events/x11_event_poster.h"

#include <X11/XF86keysym.h>
#include <X11/XKBlib.h>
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
#include <set>
#include <string>
#include <vector>

#include "platform/events/x11_display.h"

namespace tavrinel::platform {

namespace {

constexpr KeySym kUnicodeKeysymBase = 0x1000000;
constexpr int kScrollUp = 4;
constexpr int kScrollDown = 5;
constexpr int kScrollLeft = 6;
constexpr int kScrollRight = 7;

// What each Mac virtual key code presses: the keys of the US layout, the keypad, the function
// and navigation keys, and the modifiers (Command as Super; the key chords below decide what it
// presses). The Mac's keypad has no Num Lock and always types its characters, so its character
// keys press the keysyms of the main row: a keypad keysym would move the cursor with Num Lock off.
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
        {65, XK_period},
        {67, XK_asterisk},
        {69, XK_plus},
        {71, XK_Clear},
        {72, XF86XK_AudioRaiseVolume},
        {73, XF86XK_AudioLowerVolume},
        {74, XF86XK_AudioMute},
        {75, XK_slash},
        {76, XK_KP_Enter},
        {78, XK_minus},
        {79, XK_F18},
        {80, XK_F19},
        {81, XK_equal},
        {82, XK_0},
        {83, XK_1},
        {84, XK_2},
        {85, XK_3},
        {86, XK_4},
        {87, XK_5},
        {88, XK_6},
        {89, XK_7},
        {90, XK_F20},
        {91, XK_8},
        {92, XK_9},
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

// The Mac's modifier keys, by virtual key code.
enum class Modifier { NotModifier, Command, Shift, Option, Control };

Modifier modifier_of(std::uint16_t code) {
  switch (code) {
    case 54:
    case 55:
      return Modifier::Command;
    case 56:
    case 60:
      return Modifier::Shift;
    case 58:
    case 61:
      return Modifier::Option;
    case 59:
    case 62:
      return Modifier::Control;
    default:
      return Modifier::NotModifier;
  }
}

constexpr std::uint16_t kCodeF = 3;
constexpr std::uint16_t kCodeTab = 48;
constexpr std::uint16_t kCodeSpace = 49;
constexpr std::uint16_t kCodeRightCommand = 54;

// What the Command key presses in a chord: Control (Command+key), Alt (Command+Tab) or Super
// (Command alone, Command+Space).
enum class CommandAs { Control, Alt, Super };

KeySym modifier_keysym(std::uint16_t code, CommandAs command_as) {
  if (modifier_of(code) != Modifier::Command) {
    return keysym_for_key_code(code);
  }
  const bool right = code == kCodeRightCommand;
  switch (command_as) {
    case CommandAs::Control:
      return right ? XK_Control_R : XK_Control_L;
    case CommandAs::Alt:
      return right ? XK_Alt_R : XK_Alt_L;
    case CommandAs::Super:
      break;
  }
  return right ? XK_Super_R : XK_Super_L;
}

// The key chord under way on one event source. The Mac's shortcuts hold Command where this
// desktop holds Control, Alt or Super, and which one is known only with the key that follows, so
// modifiers wait until then: Command+key presses Control+key, Command+Tab Alt+Tab, Command+Space
// and Command alone Super alone, Control+Command+F F11 alone. Shift, Option (Alt) and Control
// press themselves. A modifier let go without a key presses itself alone; a pointer, scroll or
// media-key event presses the waiting modifiers first, Command as Control.
struct Chord {
  // Modifiers down and not pressed on the server yet, in the order they went down.
  std::vector<std::uint16_t> waiting;
  // Every key down (by Mac code) and the keysyms pressed for it; none for a key that a shortcut
  // took in (Space of Command+Space, Control and Command of Control+Command+F).
  std::map<std::uint16_t, std::vector<KeySym>> pressed;
};

// One connection to the X server, shared by every source of a poster.
//
// Keys are found in the active group of the keyboard (a second layout may be the active one),
// with Shift added for a keysym that only the Shift level gives. A keysym that no key gives there
// borrows a spare keycode (one with no keysyms): the keycode is mapped to it and stays mapped
// after the press, because clients read the new keymap only when they handle the change notice,
// which may come after a quick restore. Borrowed keycodes are reused least recently used first, a
// keysym still mapped is pressed again without a change, and every borrowed keycode is restored
// when the connection closes or `restore_borrowed_keycodes` is called.
//
// A lost server makes every post fail; the next post opens a new connection when the server is
// back, and what belonged to the old one (keys held, keycodes borrowed) is forgotten.
class X11Connection {
 public:
  explicit X11Connection(std::unique_ptr<X11Display> display);
  ~X11Connection();
  X11Connection(const X11Connection&) = delete;
  X11Connection& operator=(const X11Connection&) = delete;

  bool mouse(Chord& chord, const MouseEvent& event) {
    std::lock_guard lock(mutex_);
    Display* display = live();
    if (display == nullptr || !flush(chord, CommandAs::Control)) {
      return false;
    }
    const int x = x_coordinate(event.location.x);
    const int y = x_coordinate(event.location.y);
    XTestFakeMotionEvent(display, -1, x, y, CurrentTime);
    switch (event.type) {
      case MouseEventType::MouseMoved:
      case MouseEventType::LeftMouseDragged:
      case MouseEventType::RightMouseDragged:
        break;
      case MouseEventType::LeftMouseDown:
      case MouseEventType::RightMouseDown:
      case MouseEventType::OtherMouseDown:
        XTestFakeButtonEvent(display, x_button(event.button), True, CurrentTime);
        break;
      case MouseEventType::LeftMouseUp:
      case MouseEventType::RightMouseUp:
      case MouseEventType::OtherMouseUp:
        XTestFakeButtonEvent(display, x_button(event.button), False, CurrentTime);
        break;
    }
    return display_->sync();
  }

  bool scroll(Chord& chord, const ScrollEvent& event) {
    std::lock_guard lock(mutex_);
    Display* display = live();
    if (display == nullptr || !flush(chord, CommandAs::Control)) {
      return false;
    }
    wheel(display, event.wheel1, kScrollUp, kScrollDown);
    if (event.wheel_count >= 2) {
      wheel(display, event.wheel2, kScrollLeft, kScrollRight);
    }
    return display_->sync();
  }

  bool keyboard(Chord& chord, const KeyboardEvent& event) {
    std::lock_guard lock(mutex_);
    if (live() == nullptr) {
      return false;
    }
    if (!event.unicode.empty()) {
      // The text goes with the key-down; the key-up that follows has nothing left to do.
      return !event.down || type(scalars_of(event.unicode));
    }
    if (modifier_of(event.key_code) != Modifier::NotModifier) {
      return event.down ? modifier_down(chord, event.key_code) : modifier_up(chord, event.key_code);
    }
    return event.down ? key_down(chord, event.key_code) : key_up(chord, event.key_code);
  }

  bool system_defined(Chord& chord, const SystemDefinedEvent& event) {
    if (event.subtype != kSubtypeAuxiliaryKey) {
      return true;
    }
    const KeySym keysym = keysym_for_media_key((event.data1 >> 16) & 0xffff);
    if (keysym == NoSymbol) {
      return false;
    }
    std::lock_guard lock(mutex_);
    if (live() == nullptr || !flush(chord, CommandAs::Control)) {
      return false;
    }
    switch ((event.data1 >> 8) & 0xff) {
      case kAuxiliaryKeyDown:
        return press(keysym);
      case kAuxiliaryKeyUp:
        return release(keysym);
      default:
        return true;
    }
  }

  // Gives back every borrowed keycode; nothing is borrowed after this.
  void restore_for_exit() {
    std::lock_guard lock(mutex_);
    restore_borrowed();
    exiting_ = true;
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

  // The keyboard as the server has it now: its XKB keymap and the active group.
  class KeyboardMap {
   public:
    explicit KeyboardMap(Display* display)
        : xkb_(XkbGetMap(display, XkbKeyTypesMask | XkbKeySymsMask, XkbUseCoreKbd)) {
      XkbStateRec state{};
      if (XkbGetState(display, XkbUseCoreKbd, &state) == Success) {
        group_ = state.group;
      }
    }
    ~KeyboardMap() {
      if (xkb_ != nullptr) {
        XkbFreeKeyboard(xkb_, XkbAllComponentsMask, True);
      }
    }
    KeyboardMap(const KeyboardMap&) = delete;
    KeyboardMap& operator=(const KeyboardMap&) = delete;

    // The first keycode that gives `keysym` in the active group without modifiers, else the
    // first that gives it with Shift.
    std::optional<Place> find(KeySym keysym) const {
      if (xkb_ == nullptr) {
        return std::nullopt;
      }
      for (const bool shift : {false, true}) {
        for (int code = xkb_->min_key_code; code <= xkb_->max_key_code; ++code) {
          if (at(code, shift) == keysym) {
            return Place{static_cast<KeyCode>(code), shift};
          }
        }
      }
      return std::nullopt;
    }

    // Keycodes with no keysym at all, highest first.
    std::vector<KeyCode> empty_codes() const {
      std::vector<KeyCode> codes;
      if (xkb_ == nullptr) {
        return codes;
      }
      for (int code = xkb_->max_key_code; code >= xkb_->min_key_code; --code) {
        const int count = XkbKeyNumSyms(xkb_, code);
        const KeySym* syms = XkbKeySymsPtr(xkb_, code);
        if (std::all_of(syms, syms + count, [](KeySym s) { return s == NoSymbol; })) {
          codes.push_back(static_cast<KeyCode>(code));
        }
      }
      return codes;
    }

   private:
    // The keysym of `code` in the active group, at the level that Shift (or nothing) selects.
    KeySym at(int code, bool shift) const {
      const int groups = XkbKeyNumGroups(xkb_, code);
      if (groups == 0) {
        return NoSymbol;
      }
      const int group = effective_group(code, groups);
      const XkbKeyTypePtr type = XkbKeyKeyType(xkb_, code, group);
      int level = 0;
      if (shift) {
        level = -1;
        for (int i = 0; i < type->map_count; ++i) {
          if (type->map[i].active && type->map[i].mods.mask == ShiftMask) {
            level = type->map[i].level;
          }
        }
      }
      if (level < 0 || level >= XkbKeyGroupWidth(xkb_, code, group)) {
        return NoSymbol;
      }
      return XkbKeySymEntry(xkb_, code, level, group);
    }

    // The group a key uses while `group_` is active: a key with fewer groups wraps, clamps or
    // redirects as its own setting says.
    int effective_group(int code, int groups) const {
      if (group_ < groups) {
        return group_;
      }
      const unsigned info = XkbKeyGroupInfo(xkb_, code);
      switch (XkbOutOfRangeGroupAction(info)) {
        case XkbClampIntoRange:
          return groups - 1;
        case XkbRedirectIntoRange: {
          const int redirected = XkbOutOfRangeGroupNumber(info);
          return redirected < groups ? redirected : 0;
        }
        default:
          return group_ % groups;
      }
    }

    XkbDescPtr xkb_;
    int group_ = 0;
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

  // The connection, opened again if it was lost; what belonged to a lost one is forgotten.
  Display* live() {
    Display* display = display_->get();
    if (display != nullptr && display_->generation() != generation_) {
      generation_ = display_->generation();
      held_.clear();
      borrowed_.clear();
    }
    return display;
  }

  void restore_borrowed() {
    Display* display = live();
    if (display == nullptr || borrowed_.empty()) {
      return;
    }
    for (const KeyCode code : borrowed_) {
      map_code(display, code, NoSymbol);
    }
    borrowed_.clear();
    display_->sync();
  }

  static void wheel(Display* display, std::int32_t value, int positive_button,
                    int negative_button) {
    const std::int64_t clicks = std::min<std::int64_t>(std::abs(static_cast<std::int64_t>(value)),
                                                       static_cast<std::int64_t>(kMaxWheelClicks));
    const unsigned button = static_cast<unsigned>(value > 0 ? positive_button : negative_button);
    for (std::int64_t i = 0; i < clicks; ++i) {
      XTestFakeButtonEvent(display, button, True, CurrentTime);
      XTestFakeButtonEvent(display, button, False, CurrentTime);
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

  bool modifier_down(Chord& chord, std::uint16_t code) {
    if (std::find(chord.waiting.begin(), chord.waiting.end(), code) == chord.waiting.end() &&
        !chord.pressed.contains(code)) {
      chord.waiting.push_back(code);
    }
    return true;
  }

  bool modifier_up(Chord& chord, std::uint16_t code) {
    if (std::find(chord.waiting.begin(), chord.waiting.end(), code) != chord.waiting.end() &&
        !flush(chord, CommandAs::Super)) {
      return false;
    }
    return key_up(chord, code);
  }

  bool key_down(Chord& chord, std::uint16_t code) {
    const KeySym keysym = keysym_for_key_code(code);
    if (keysym == NoSymbol) {
      return false;
    }
    std::vector<Modifier> mods;
    for (const std::uint16_t waiting : chord.waiting) {
      mods.push_back(modifier_of(waiting));
    }
    if (mods == std::vector{Modifier::Command} && code == kCodeSpace) {
      // Search: Super alone, as Command goes down and up; Space presses nothing.
      chord.pressed[code] = {};
      return flush(chord, CommandAs::Super);
    }
    if (mods == std::vector{Modifier::Control, Modifier::Command} && code == kCodeF) {
      // Full screen: F11 alone.
      for (const std::uint16_t waiting : chord.waiting) {
        chord.pressed[waiting] = {};
      }
      chord.waiting.clear();
      return press_for(chord, code, XK_F11);
    }
    if (!flush(chord, code == kCodeTab ? CommandAs::Alt : CommandAs::Control)) {
      return false;
    }
    return press_for(chord, code, keysym);
  }

  bool key_up(Chord& chord, std::uint16_t code) {
    const auto found = chord.pressed.find(code);
    if (found == chord.pressed.end()) {
      const KeySym keysym = keysym_for_key_code(code);
      return keysym != NoSymbol && release(keysym);
    }
    const std::vector<KeySym> keysyms = std::move(found->second);
    chord.pressed.erase(found);
    bool released = true;
    for (auto keysym = keysyms.rbegin(); keysym != keysyms.rend(); ++keysym) {
      released = release(*keysym) && released;
    }
    return released;
  }

  bool press_for(Chord& chord, std::uint16_t code, KeySym keysym) {
    if (!press(keysym)) {
      return false;
    }
    chord.pressed[code] = {keysym};
    return true;
  }

  // Presses the waiting modifiers in the order they went down, Command as `command_as`. A keysym
  // that the chord already holds (Command as Control beside Control) is not pressed twice.
  bool flush(Chord& chord, CommandAs command_as) {
    std::vector<std::uint16_t> waiting;
    waiting.swap(chord.waiting);
    for (const std::uint16_t code : waiting) {
      const KeySym keysym = modifier_keysym(code, command_as);
      const bool held = std::any_of(chord.pressed.begin(), chord.pressed.end(), [&](const auto& p) {
        return std::find(p.second.begin(), p.second.end(), keysym) != p.second.end();
      });
      if (held) {
        chord.pressed[code] = {};
      } else if (!press_for(chord, code, keysym)) {
        return false;
      }
    }
    return true;
  }

  static void map_code(Display* display, KeyCode code, KeySym keysym) {
    std::array<KeySym, 2> syms{keysym, keysym};
    XChangeKeyboardMapping(display, code, static_cast<int>(syms.size()), syms.data(), 1);
  }

  bool is_held(KeyCode code) const {
    return std::any_of(held_.begin(), held_.end(),
                       [code](const auto& held) { return held.second.code == code; });
  }

  // A keycode for a keysym that no key gives: an empty keycode, else the borrowed keycode used
  // least recently that is not held down; 0 when there is none or the process is ending.
  KeyCode borrow(Display* display, KeySym keysym, const KeyboardMap& map) {
    if (exiting_) {
      return 0;
    }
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
    map_code(display, code, keysym);
    return display_->sync() ? code : 0;
  }

  static bool shift_is_down(Display* display) {
    std::array<char, 32> keys{};
    XQueryKeymap(display, keys.data());
    for (const KeySym shift : {XK_Shift_L, XK_Shift_R}) {
      const KeyCode code = XKeysymToKeycode(display, shift);
      if (code != 0 && (keys[code / 8] & (1 << (code % 8))) != 0) {
        return true;
      }
    }
    return false;
  }

  bool press(KeySym keysym) {
    Display* display = live();
    if (display == nullptr) {
      return false;
    }
    Held held;
    const KeyboardMap map(display);
    if (const std::optional<Place> place = map.find(keysym)) {
      held.code = place->code;
      if (place->shift && !shift_is_down(display)) {
        const KeyCode shift = XKeysymToKeycode(display, XK_Shift_L);
        if (shift != 0) {
          XTestFakeKeyEvent(display, shift, True, CurrentTime);
          held.added_shift = true;
        }
      }
      // A borrowed keycode pressed again counts as used now.
      const auto found = std::find(borrowed_.begin(), borrowed_.end(), held.code);
      if (found != borrowed_.end()) {
        std::rotate(found, found + 1, borrowed_.end());
      }
    } else {
      held.code = borrow(display, keysym, map);
      if (held.code == 0) {
        return false;
      }
    }
    XTestFakeKeyEvent(display, held.code, True, CurrentTime);
    held_[keysym] = held;
    return display_->sync();
  }

  bool release(KeySym keysym) {
    Display* display = live();
    if (display == nullptr) {
      return false;
    }
    const auto found = held_.find(keysym);
    if (found == held_.end()) {
      if (const std::optional<Place> place = KeyboardMap(display).find(keysym)) {
        XTestFakeKeyEvent(display, place->code, False, CurrentTime);
      }
      return display_->sync();
    }
    const Held held = found->second;
    held_.erase(found);
    XTestFakeKeyEvent(display, held.code, False, CurrentTime);
    if (held.added_shift) {
      XTestFakeKeyEvent(display, XKeysymToKeycode(display, XK_Shift_L), False, CurrentTime);
    }
    return display_->sync();
  }

  std::mutex mutex_;
  std::unique_ptr<X11Display> display_;
  std::uint64_t generation_ = 0;
  std::map<KeySym, Held> held_;
  std::vector<KeyCode> borrowed_;  // least recently used first
  bool exiting_ = false;
};

// Every connection of the process, for `restore_borrowed_keycodes`.
struct Connections {
  std::mutex mutex;
  std::set<X11Connection*> live;
};

Connections& connections() {
  static Connections* const instance = new Connections;  // outlives every connection
  return *instance;
}

X11Connection::X11Connection(std::unique_ptr<X11Display> display) : display_(std::move(display)) {
  generation_ = display_->generation();
  Connections& all = connections();
  std::lock_guard lock(all.mutex);
  all.live.insert(this);
}

X11Connection::~X11Connection() {
  {
    Connections& all = connections();
    std::lock_guard lock(all.mutex);
    all.live.erase(this);
  }
  std::lock_guard lock(mutex_);
  restore_borrowed();
}

class X11Source final : public EventSource {
 public:
  explicit X11Source(std::shared_ptr<X11Connection> connection)
      : connection_(std::move(connection)) {}

  bool post_mouse(const MouseEvent& event) override { return connection_->mouse(chord_, event); }
  bool post_scroll(const ScrollEvent& event) override { return connection_->scroll(chord_, event); }
  bool post_keyboard(const KeyboardEvent& event) override {
    return connection_->keyboard(chord_, event);
  }
  bool post_system_defined(const SystemDefinedEvent& event) override {
    return connection_->system_defined(chord_, event);
  }

 private:
  std::shared_ptr<X11Connection> connection_;
  Chord chord_;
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

Result<void> check_xtest(Display* display) {
  int event_base = 0;
  int error_base = 0;
  int major = 0;
  int minor = 0;
  if (!XTestQueryExtension(display, &event_base, &error_base, &major, &minor)) {
    return make_error("the X server has no XTest extension");
  }
  return {};
}

}  // namespace

Result<std::unique_ptr<EventPoster>> make_x11_event_poster(std::string_view display_name) {
  Result<std::unique_ptr<X11Display>> display = X11Display::open(display_name, check_xtest);
  if (!display) {
    return display.error();
  }
  auto connection = std::make_shared<X11Connection>(std::move(display).value());
  return std::unique_ptr<EventPoster>(std::make_unique<X11EventPoster>(std::move(connection)));
}

void restore_borrowed_keycodes() {
  Connections& all = connections();
  std::lock_guard lock(all.mutex);
  for (X11Connection* connection : all.live) {
    connection->restore_for_exit();
  }
}

}  // namespace tavrinel::platform
