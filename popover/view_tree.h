#pragma once

// The popover's content as a plain tree of view nodes, built from the model on every change. The
// tree says everything the screen shows (kinds, texts, fonts, colours, switch positions, what is
// enabled, accessibility labels) and carries the actions of its controls; a renderer only draws
// it and calls the actions. Building it needs no display, so every rule of the views is tested
// on the tree itself.

#include "popover/model.h"
#include "popover/style.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tavrinel::popover {

enum class NodeKind {
  Empty,      // nothing: the clear area before the first snapshot
  VStack,     // children top to bottom
  HStack,     // children left to right
  Card,       // a vertical stack on the card background; `bordered` adds the accent border
  Text,       // `text`, one line unless `wrap`
  Dot,        // a 6 × 6 circle in `tone`
  Mark,       // the product mark on its 38 × 38 accent tile
  PhoneTile,  // the 34 × 34 tile with the phone symbol
  LinkIcon,   // the link glyph of a connected phone: Bluetooth when `on`, else Wi-Fi
  Shield,     // the footnote's shield symbol
  Switch,     // shows `on`; turning it calls `toggle` and changes nothing by itself
  Button,     // `style` says how it looks; pressing it calls `action`
  MenuRow,    // a row; with `action` one clickable area with a hover highlight
  Spacer,     // takes the free width
  Divider,    // a horizontal line
  Rule,       // a 1-high line at 12 % white that shares the free width with its sibling
  Qr,         // the model's QR picture on its white pad
  Spinner,    // a small indeterminate progress indicator
  Pill,       // a text on an accent capsule
  Scroll,     // a vertical scroller `height` high around its one child
};

enum class Tone { Primary, Secondary, Ok, Accent, OnAccent, Orange };
enum class Weight { Regular, Medium, Semibold, Bold };
// Prominent and Plain are the action button style, prominent or not; Close is the same style, not
// prominent, at the small size around the "xmark" glyph; Borderless is a bare text button.
enum class ButtonLook { Prominent, Plain, Borderless, Close };

struct Font {
  double size = 14;
  Weight weight = Weight::Regular;
  bool mono = false;
  double kerning = 0;
  bool operator==(const Font&) const = default;
};

struct Padding {
  int left = 0;
  int top = 0;
  int right = 0;
  int bottom = 0;
  bool operator==(const Padding&) const = default;
};

struct ViewNode {
  std::string key;  // unique among its siblings; the renderer keeps widgets by it
  NodeKind kind = NodeKind::Empty;
  std::string text;
  Font font;
  Tone tone = Tone::Primary;
  bool on = false;
  bool enabled = true;
  bool bordered = false;
  bool wrap = false;
  bool truncates = false;  // one line, cut with an ellipsis when too long
  bool selectable = false;
  bool centered = false;  // a stack whose children are centred across it
  bool fill = false;      // stretched to the full width of its parent
  ButtonLook look = ButtonLook::Plain;
  std::optional<ButtonStyle> style;    // Button: the action button style for the system version
  std::optional<CardBackground> card;  // Card: its background for the system version
  std::string symbol;                  // Button: a glyph before the title ("qrcode"), or none
  std::string accessible;              // the accessibility label, when it differs from `text`
  std::string tooltip;
  int spacing = 0;
  Padding padding;
  int height = 0;                // Scroll: its fixed height; 0 elsewhere
  const Image* image = nullptr;  // Qr: the model's picture, valid until the model changes
  std::function<void()> action;
  std::function<void(bool)> toggle;
  std::vector<ViewNode> children;

  // The child with `key`, or null.
  const ViewNode* child(std::string_view key) const;
  // The node at a path of keys separated by '/', from this node's children; null when absent.
  const ViewNode* find(std::string_view path) const;
};

// Runs a task later on the main loop; the real one is a GLib timeout, tests use a fake clock.
class Scheduler {
 public:
  virtual ~Scheduler() = default;
  virtual void after(std::chrono::milliseconds delay, std::function<void()> task) = 0;
};

// The one piece of private view state that outlives a rebuild: which phone rows are armed for
// removal. A row is armed by the first press of Remove and disarmed 3 s later by its timer; a row
// whose phone left the snapshot loses its state, and its pending timer then changes nothing,
// even when the same phone comes back within the delay.
class PhoneRowStates {
 public:
  static constexpr std::chrono::milliseconds kDisarmDelay{3000};

  // `changed` is called when a timer disarms a row, so the view is rebuilt.
  PhoneRowStates(Scheduler& scheduler, std::function<void()> changed);

  bool armed(const std::string& id) const;
  // Arms the row and schedules its disarming; does nothing when it is armed already.
  void arm(const std::string& id);
  // Forgets every row whose phone is not in `devices`.
  void keep_only(const std::vector<Device>& devices);

 private:
  struct Shared {
    std::map<std::string, std::uint64_t> armed;  // id → the arming that its timer may clear
    std::uint64_t next = 1;
    std::function<void()> changed;
  };
  Scheduler& scheduler_;
  std::shared_ptr<Shared> shared_;
};

// What building the tree needs besides the model.
struct ViewEnv {
  Model* model = nullptr;              // `revealed` is written through it
  PhoneRowStates* rows = nullptr;      // the armed phone rows
  std::function<double()> now;         // Unix seconds, for the "Last seen" texts
  std::function<void()> rows_changed;  // a press armed a row: rebuild
  // Chooses the looks of cards and action buttons.
  platform::OsVersion system = platform::kLinuxOsVersion;
};

// The values the root derives from the snapshot.
struct LinkReadiness {
  bool wifi_ready = false;
  bool ble_ready = false;
  bool wifi_available = false;
  bool bluetooth_available = false;
};
LinkReadiness link_readiness(const Snapshot& snapshot);

// The header's status line for an enabled helper.
std::string status_text(bool wifi_ready, bool ble_ready);

// What the Wi-Fi row, and the header while nothing is ready, say while another program holds the
// listener's port.
std::string port_taken_text(std::int64_t port);

// The code as shown: six characters ABCDEF as "ABC DEF", any other count unchanged. A character
// is what a reader counts as one (a letter with its combining marks), whatever its bytes.
std::string grouped_code(const std::string& code);

// The whole popover content. Keys of the sections below the root, in order: "header",
// "pending:<id>" per request, "accessibility", "pairing", "phones" (only with phones), "links";
// the phone rows are "phone:<id>" in "phones/list/rows".
ViewNode build_popover_view(const Model& model, const ViewEnv& env);

}  // namespace tavrinel::popover
