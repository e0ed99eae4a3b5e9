#pragma once

// Posting synthetic pointer, keyboard, scroll-wheel and system-defined (media key) events, shaped
// after the Mac's event services: an event source is made for one state table, every event is
// created from it and posted to the HID event tap. Creating a source or an event can fail; a
// post whose event could not be created reports false and posts nothing.

#include <cstdint>
#include <memory>
#include <string>

namespace tavrinel::platform {

// Which state table a source keeps: the combined session state, or the HID system state.
enum class EventSourceState : std::int32_t { CombinedSession = 0, HidSystem = 1 };

// A point in global display coordinates: origin at the top left of the main display, y down.
struct EventPoint {
  double x = 0;
  double y = 0;
  friend bool operator==(const EventPoint&, const EventPoint&) = default;
};

enum class MouseEventType : std::uint32_t {
  LeftMouseDown = 1,
  LeftMouseUp = 2,
  RightMouseDown = 3,
  RightMouseUp = 4,
  MouseMoved = 5,
  LeftMouseDragged = 6,
  RightMouseDragged = 7,
  OtherMouseDown = 25,
  OtherMouseUp = 26,
};

// Mouse button numbers of mouse events.
inline constexpr std::uint32_t kMouseButtonLeft = 0;
inline constexpr std::uint32_t kMouseButtonRight = 1;
inline constexpr std::uint32_t kMouseButtonCenter = 2;

// A mouse event with the fields the helper sets: click state (field 1), delta X and Y (fields 4
// and 5) and the source user data (field 42).
struct MouseEvent {
  MouseEventType type = MouseEventType::MouseMoved;
  EventPoint location;
  std::uint32_t button = kMouseButtonLeft;
  std::int64_t click_state = 0;
  std::int64_t delta_x = 0;
  std::int64_t delta_y = 0;
  std::int64_t user_data = 0;
  friend bool operator==(const MouseEvent&, const MouseEvent&) = default;
};

enum class ScrollUnit : std::uint32_t { Pixel = 0, Line = 1 };

// A scroll-wheel event. Wheel 1 is the vertical axis (positive scrolls up), wheel 2 the
// horizontal one (positive scrolls left); `wheel_count` says how many wheels the event carries.
struct ScrollEvent {
  ScrollUnit units = ScrollUnit::Line;
  std::uint32_t wheel_count = 1;
  std::int32_t wheel1 = 0;
  std::int32_t wheel2 = 0;
  std::int64_t user_data = 0;
  friend bool operator==(const ScrollEvent&, const ScrollEvent&) = default;
};

// A keyboard event for a virtual key code of the Mac's keyboards. When `unicode` is not empty
// the event carries that text (UTF-16) in place of the key's own character: a key-down types it.
struct KeyboardEvent {
  std::uint16_t key_code = 0;
  bool down = false;
  std::u16string unicode;
  std::int64_t user_data = 0;
  friend bool operator==(const KeyboardEvent&, const KeyboardEvent&) = default;
};

// A system-defined event (type 14). With subtype 8 it is an auxiliary (media) key:
// data1 = (media key code << 16) | (0x0a00 for a press, 0x0b00 for a release).
struct SystemDefinedEvent {
  std::uint64_t modifier_flags = 0;
  std::int16_t subtype = 0;
  std::int64_t data1 = 0;
  std::int64_t data2 = 0;
  std::int64_t user_data = 0;
  friend bool operator==(const SystemDefinedEvent&, const SystemDefinedEvent&) = default;
};

inline constexpr std::int16_t kSubtypeAuxiliaryKey = 8;
inline constexpr std::int64_t kAuxiliaryKeyDown = 0x0a;
inline constexpr std::int64_t kAuxiliaryKeyUp = 0x0b;

// The system's media key codes.
inline constexpr std::int64_t kMediaKeySoundUp = 0;
inline constexpr std::int64_t kMediaKeySoundDown = 1;
inline constexpr std::int64_t kMediaKeyMute = 7;
inline constexpr std::int64_t kMediaKeyPlay = 16;
inline constexpr std::int64_t kMediaKeyNext = 17;
inline constexpr std::int64_t kMediaKeyPrevious = 18;

// One event source. Every event is created from it and posted to the HID event tap; each post
// returns false when the event could not be created (nothing is posted then).
class EventSource {
 public:
  virtual ~EventSource() = default;

  virtual bool post_mouse(const MouseEvent& event) = 0;
  virtual bool post_scroll(const ScrollEvent& event) = 0;
  virtual bool post_keyboard(const KeyboardEvent& event) = 0;
  virtual bool post_system_defined(const SystemDefinedEvent& event) = 0;
};

class EventPoster {
 public:
  virtual ~EventPoster() = default;

  // A new source with the given state table; nullptr when it cannot be made. Thread-safe: the
  // input thread and the main thread each make and use sources of their own.
  virtual std::unique_ptr<EventSource> create_source(EventSourceState state) = 0;
};

}  // namespace tavrinel::platform
