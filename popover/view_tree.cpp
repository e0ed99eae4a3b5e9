/*
 * Turns the current snapshot into a tree of nodes whose texts, states and callbacks are already
 * decided. The root builder first drops the armed state of phones that have left, derives link
 * readiness once for the header, pairing and links sections, and at the end walks the finished
 * tree to give cards and buttons their looks. Callbacks do not edit the tree: they send an event,
 * set the model's revealed flag or arm a phone row, and the result shows when the tree is built
 * again. The armed rows live outside the tree, in state that their timers reach through weak
 * pointers.
 */
#include "popover/view_tree.h"

#include "popover/events.h"
#include "popover/time_text.h"

#include <glib.h>
#include <pango/pango.h>

#include <algorithm>
#include <optional>
#include <set>

namespace tavrinel::popover {
namespace {

// U+2011 NON-BREAKING HYPHEN in every "Wi-Fi", U+2026 and U+00B7 where the texts use them.
constexpr const char* kWiFi = "Wi\u2011Fi";
constexpr const char* kEllipsis = "\u2026";
constexpr const char* kMiddleDot = "\u00b7";
// While the helper waits for the keyring that holds its identity, no phone can connect.
constexpr const char* kWaitingForKeyring = "Waiting for the keyring";
constexpr const char* kPairingWaitsForKeyring =
    "Phones can connect and pair once the keyring answers.";

// While another program holds the port and Bluetooth cannot take a phone either, a code would
// reach nobody: none is offered.
constexpr const char* kPairingWaitsForLink =
    "Phones can pair once Wi\u2011Fi or Bluetooth is ready.";
// Followed by the port, then the rest: another program (another user's helper) holds the port.
constexpr const char* kPortTakenStart = "Port ";
constexpr const char* kPortTakenEnd = " is used by another program";

constexpr int kPhoneRowPitch = 48;
constexpr double kCardRadius = 18;
constexpr std::size_t kPhoneRowsShown = 4;

ViewNode node(std::string key, NodeKind kind) {
  ViewNode result;
  result.key = std::move(key);
  result.kind = kind;
  return result;
}

// The key is fixed, so a parent can hold only one of these. Truncation is on because names come
// from the snapshot with no length limit applied here.
ViewNode name_text(std::string value, Font font) {
  ViewNode result;
  result.key = "name";
  result.kind = NodeKind::Text;
  result.text = std::move(value);
  result.font = font;
  result.truncates = true;
  return result;
}

ViewNode text(std::string key, std::string value, Font font = {}, Tone tone = Tone::Primary) {
  ViewNode result = node(std::move(key), NodeKind::Text);
  result.text = std::move(value);
  result.font = font;
  result.tone = tone;
  return result;
}

// Children written in braces pass through an initializer_list, which copies its elements into the
// vector even after std::move, so ViewNode must stay copyable.
ViewNode stack(std::string key, NodeKind kind, int spacing, std::vector<ViewNode> children = {}) {
  ViewNode result = node(std::move(key), kind);
  result.spacing = spacing;
  result.children = std::move(children);
  return result;
}

// All spacers share one key; since sibling keys must be unique, a stack can take only one.
ViewNode spacer() {
  return node("spacer", NodeKind::Spacer);
}

ViewNode button(std::string key, std::string title, ButtonLook look, std::function<void()> action) {
  ViewNode result = node(std::move(key), NodeKind::Button);
  result.text = std::move(title);
  result.look = look;
  result.action = std::move(action);
  return result;
}

// The label goes to accessibility only, because a switch draws no text of its own; rows that need
// a visible label add a text node beside it.
ViewNode switch_node(std::string label, bool on, bool enabled, std::function<void(bool)> toggle) {
  ViewNode result = node("switch", NodeKind::Switch);
  result.accessible = std::move(label);
  result.on = on;
  result.enabled = enabled;
  result.toggle = std::move(toggle);
  return result;
}

// The generic row: padded 10 left and right and 3 above and below, at least 36 high (the
// renderer's part); clickable and highlighted only with an action.
ViewNode menu_row(std::string key, std::function<void()> action, std::vector<ViewNode> content) {
  ViewNode result = stack(std::move(key), NodeKind::MenuRow, 8, std::move(content));
  result.padding = {10, 3, 10, 3};
  result.action = std::move(action);
  return result;
}

ViewNode header_section(const Snapshot& s, const LinkReadiness& links) {
  // While the helper waits for the keyring no link serves phones, whatever the switches say.
  const bool waiting = s.waiting_for_keyring.value_or(false);
  // The dot needs the main switch on, no keyring wait and at least one ready link. Enabled with
  // only Bluetooth ready lights it; the same links while waiting for the keyring do not.
  const bool lit = s.enabled && !waiting && (links.wifi_ready || links.ble_ready);
  ViewNode dot = node("dot", NodeKind::Dot);
  dot.tone = lit ? Tone::Ok : Tone::Secondary;
  // Nothing is ready, and the port held by another program is why Wi-Fi is not.
  const bool port_says = s.port_taken.value_or(false) && !links.ble_ready;
  // The first matching reason wins: paused, then the keyring, then the port, then the links. With
  // the port taken but Bluetooth ready, port_says is false and the line reads "Ready on
  // Bluetooth".
  std::string line = !s.enabled  ? std::string("Paused, phones can't connect")
                     : waiting   ? std::string(kWaitingForKeyring)
                     : port_says ? port_taken_text(s.port)
                                 : status_text(links.wifi_ready, links.ble_ready);
  ViewNode status = stack("status", NodeKind::HStack, 6,
                          {std::move(dot), text("line", std::move(line), {12}, Tone::Secondary)});
  ViewNode titles = stack("titles", NodeKind::VStack, 2,
                          {name_text(s.name, {15, Weight::Semibold}), std::move(status)});
  // The switch is passed as enabled in every state, so a paused helper can be turned on again from
  // here.
  ViewNode header = stack("header", NodeKind::HStack, 12,
                          {node("mark", NodeKind::Mark), std::move(titles), spacer(),
                           switch_node("Accept connections", s.enabled, true, [](bool on) {
                             send_switch_event(SwitchAction::Enabled, on);
                           })});
  header.padding = {8, 6, 8, 4};
  return header;
}

ViewNode pending_card(const Pending& request) {
  ViewNode texts = stack("texts", NodeKind::VStack, 1,
                         {name_text(request.name, {14, Weight::Semibold}),
                          text("subtitle", "wants to pair", {12}, Tone::Secondary)});
  // The buttons keep their own copy of the id, because the request belongs to the snapshot and a
  // press can come after that snapshot has been replaced.
  const std::string id = request.id;
  ViewNode row =
      stack("row", NodeKind::HStack, 10,
            {node("tile", NodeKind::PhoneTile), std::move(texts), spacer(),
             button("deny", "Deny", ButtonLook::Plain, [id] { send_answer(id, false); }),
             button("allow", "Allow", ButtonLook::Prominent, [id] { send_answer(id, true); })});
  // With the request's id in the key, each card keeps its identity when other requests arrive or
  // go.
  ViewNode card = stack("pending:" + request.id, NodeKind::Card, 10, {std::move(row)});
  card.padding = {12, 12, 12, 12};
  card.bordered = true;
  return card;
}

ViewNode accessibility_card() {
  ViewNode body = text(
      "body",
      "The trackpad, keys and media buttons need Accessibility access. Volume works without it.",
      {12}, Tone::Secondary);
  // Text nodes are one line unless wrap is set, and this sentence needs more room than that.
  body.wrap = true;
  ViewNode card =
      stack("accessibility", NodeKind::Card, 8,
            {text("title", "Allow control of this Mac", {14, Weight::Semibold}), std::move(body),
             button("open", "Open Accessibility Settings", ButtonLook::Prominent,
                    [] { send_event(PlainAction::Accessibility); })});
  card.padding = {12, 12, 12, 12};
  card.bordered = true;
  return card;
}

// Both texts come from the snapshot and the card has no button, so it stays until a snapshot
// arrives without pair_again.
ViewNode pair_again_card(const PairAgain& again) {
  ViewNode body = text("body", again.body, {12}, Tone::Secondary);
  body.wrap = true;
  ViewNode card =
      stack("pair-again", NodeKind::Card, 8,
            {text("title", again.title, {14, Weight::Semibold}, Tone::Orange), std::move(body)});
  card.padding = {12, 12, 12, 12};
  card.bordered = true;
  return card;
}

ViewNode qr_block(const Model& model, const Snapshot& s) {
  ViewNode block = stack("qr", NodeKind::VStack, 12);
  block.centered = true;
  block.fill = true;
  // The picture is optional: without one the block still offers the typed code and its countdown.
  if (model.qr()) {
    ViewNode image = node("image", NodeKind::Qr);
    // The node borrows the picture instead of copying it, so a tree kept across a model change
    // must be rebuilt before it is drawn.
    image.image = &*model.qr();
    image.accessible = "QR code for pairing";
    block.children.push_back(std::move(image));
  }
  block.children.push_back(text("scan", "Scan with your phone's camera", {12}, Tone::Secondary));
  block.children.push_back(
      stack("or", NodeKind::HStack, 10,
            {node("left", NodeKind::Rule), text("text", "or type", {11}, Tone::Secondary),
             node("right", NodeKind::Rule)}));
  ViewNode code = text("code", grouped_code(s.code), {34, Weight::Semibold, true, 3});
  code.selectable = true;
  block.children.push_back(std::move(code));
  // The remaining time is fixed at build time from secs_left; nothing here ticks, so the text
  // moves on only when a newer snapshot leads to a rebuild.
  ViewNode countdown = text("countdown", "Expires in " + expiry_text(s.secs_left),
                            {12, Weight::Regular, true}, Tone::Secondary);
  ViewNode renew =
      button("new", "New code", ButtonLook::Borderless, [] { send_event(PlainAction::NewCode); });
  renew.tone = Tone::Accent;
  renew.font = {12};
  block.children.push_back(stack(
      "expiry", NodeKind::HStack, 6,
      {std::move(countdown), text("dot", kMiddleDot, {12}, Tone::Secondary), std::move(renew)}));
  return block;
}

// The card has three forms: a notice while pairing is blocked, a prompt with the show button, and
// the code itself. The model is read through the const reference and changed through `writable`;
// when that is null, the show and close buttons do nothing.
ViewNode pairing_card(const Model& model, const Snapshot& s, const LinkReadiness& links,
                      Model* writable) {
  // No code is offered while no phone could reach the helper to use it.
  const bool waiting = s.waiting_for_keyring.value_or(false);
  const bool no_link = s.port_taken.value_or(false) && !links.ble_ready;
  // A block hides the code without clearing the model's own flag. If the flag is still set when
  // the keyring answers, the next build shows the code again with no new press.
  const bool revealed = model.revealed() && !waiting && !no_link;
  ViewNode title =
      stack("title", NodeKind::HStack, 10, {text("text", "Pair a phone", {15, Weight::Semibold})});
  title.children.push_back(spacer());
  if (revealed) {
    // The callback holds a raw pointer, so the model must outlive every tree built with it.
    ViewNode close = button("close", "", ButtonLook::Close, [writable] {
      if (writable != nullptr) {
        writable->set_revealed(false);
      }
    });
    close.accessible = "Hide code and QR";
    title.children.push_back(std::move(close));
  }
  ViewNode card = stack("pairing", NodeKind::Card, 10, {std::move(title)});
  card.padding = {16, 16, 16, 16};
  // The keyring text wins when both reasons hold. Returning here leaves out the show button, so
  // the code cannot be revealed while pairing is blocked.
  if (waiting || no_link) {
    ViewNode prompt = text("prompt", waiting ? kPairingWaitsForKeyring : kPairingWaitsForLink, {12},
                           Tone::Secondary);
    prompt.wrap = true;
    card.children.push_back(std::move(prompt));
    return card;
  }
  if (!revealed) {
    // Only someone with no paired phone gets the hint about installing the app; with a phone in
    // the list the shorter text is used.
    ViewNode prompt = text(
        "prompt",
        s.devices.empty() ? "Show a one-time code and QR, then scan it with your phone. No app "
                            "yet? The scan opens the App Store or Google Play."
                          : "Show a one-time code and QR to add another phone.",
        {12}, Tone::Secondary);
    prompt.wrap = true;
    card.children.push_back(std::move(prompt));
    ViewNode show = button("show", "Show code & QR", ButtonLook::Prominent, [writable] {
      if (writable != nullptr) {
        writable->set_revealed(true);
      }
    });
    show.fill = true;
    show.symbol = "qrcode";
    card.children.push_back(std::move(show));
    return card;
  }
  // Reached only when the code is revealed and pairing is not blocked, so the code and the address
  // to type appear together.
  card.children.push_back(qr_block(model, s));
  ViewNode divider = node("divider", NodeKind::Divider);
  divider.padding = {0, 2, 0, 2};
  card.children.push_back(std::move(divider));
  ViewNode address =
      text("value", s.ip + ":" + std::to_string(s.port), {12, Weight::Regular, true});
  address.selectable = true;
  card.children.push_back(
      stack("address", NodeKind::HStack, 8,
            {text("label", "Add by IP", {12}, Tone::Secondary), spacer(), std::move(address)}));
  return card;
}

ViewNode phone_row(const Device& device, const ViewEnv& env) {
  const Tone tone = device.connected ? Tone::Ok : Tone::Secondary;
  // A connected phone with no `via`, or with a value other than "bluetooth", is presented as
  // connected over Wi-Fi.
  const bool bluetooth = device.via && *device.via == "bluetooth";
  // The clock is read only for phones that are not connected; without a clock, 0.0 is passed as
  // the current time.
  std::string state_text = device.connected
                               ? std::string("Connected")
                               : last_seen_text(device.last_seen, env.now ? env.now() : 0.0);
  ViewNode state = stack("state", NodeKind::HStack, 5, {text("text", state_text, {12}, tone)});
  if (device.connected) {
    ViewNode link = node("link", NodeKind::LinkIcon);
    link.on = bluetooth;
    link.tone = tone;
    state.children.push_back(std::move(link));
    // The link icon carries no text, so the label on the whole state names the link in words.
    state.accessible = bluetooth ? std::string("Connected over Bluetooth")
                                 : std::string("Connected over ") + kWiFi;
  } else {
    state.accessible = state_text;
  }
  ViewNode texts = stack("texts", NodeKind::VStack, 1,
                         {name_text(device.name, {14, Weight::Medium}), std::move(state)});
  const bool armed = env.rows != nullptr && env.rows->armed(device.id);
  // The press can come long after `env` is gone, so the callback takes copies of the pointer, the
  // function and the id. The row states behind the pointer must still outlive the tree.
  PhoneRowStates* rows = env.rows;
  std::function<void()> rows_changed = env.rows_changed;
  const std::string id = device.id;
  ViewNode remove =
      button("remove", armed ? "Confirm" : "Remove", ButtonLook::Plain, [rows, rows_changed, id] {
        if (rows == nullptr) {
          return;
        }
        // The armed state is read at the press, not taken from the build. A press at 0 s arms the
        // row and one at 2 s sends the removal, but one at 3.5 s finds the row disarmed by its
        // timer and only arms it again.
        if (rows->armed(id)) {
          // Sending leaves the row armed; its timer, or the phone's absence from a later snapshot,
          // clears that.
          send_remove(id);
          return;
        }
        rows->arm(id);
        // Arming does not notify anyone by itself, so the row asks for the rebuild that turns
        // "Remove" into "Confirm".
        if (rows_changed) {
          rows_changed();
        }
      });
  remove.tone = armed ? Tone::Orange : Tone::Primary;
  remove.accessible = "Remove " + device.name;
  ViewNode row =
      stack("phone:" + device.id, NodeKind::HStack, 12,
            {node("tile", NodeKind::PhoneTile), std::move(texts), spacer(), std::move(remove)});
  row.padding = {8, 6, 8, 6};
  return row;
}

ViewNode phones_section(const Snapshot& s, const ViewEnv& env) {
  ViewNode title = text("title", "Paired phones", {12, Weight::Medium}, Tone::Secondary);
  title.padding = {8, 4, 8, 2};
  ViewNode rows = stack("rows", NodeKind::VStack, 2);
  rows.centered = true;
  // Two rows for the same id would share one row's state and widgets: the first one shows.
  std::set<std::string> seen;
  for (const Device& device : s.devices) {
    if (seen.insert(device.id).second) {
      rows.children.push_back(phone_row(device, env));
    }
  }
  ViewNode list = node("list", NodeKind::Scroll);
  // Counted after duplicates are dropped and before `rows` is moved away, since a moved-from node
  // can no longer be relied on for its count. Two phones give 2 × 48 = 96; six give 4 × 48 = 192,
  // and the rest is reached by scrolling.
  list.height = kPhoneRowPitch * static_cast<int>(std::min(rows.children.size(), kPhoneRowsShown));
  list.children.push_back(std::move(rows));
  return stack("phones", NodeKind::VStack, 2, {std::move(title), std::move(list)});
}

// What the Wi-Fi and Bluetooth rows differ in. `note` and `fix` are independent of each other;
// `fix` pairs a button title with its action. `available` both enables the switch and decides
// whether the label is dimmed.
struct LinkSwitchFields {
  std::string key;
  std::string label;
  std::optional<std::string> note;
  std::optional<std::pair<std::string, std::function<void()>>> fix;
  bool is_on = false;
  bool available = false;
  std::function<void(bool)> set;
};

ViewNode link_switch(LinkSwitchFields fields) {
  ViewNode label =
      stack("label", NodeKind::HStack, 6,
            {text("text", fields.label, {14}, fields.available ? Tone::Primary : Tone::Secondary)});
  if (fields.note) {
    label.children.push_back(text("note", *fields.note, {12}, Tone::Secondary));
  }
  if (fields.fix) {
    ViewNode fix = button("fix", fields.fix->first, ButtonLook::Borderless, fields.fix->second);
    fix.font = {12, Weight::Medium};
    fix.tone = Tone::Accent;
    label.children.push_back(std::move(fix));
  }
  // The null action keeps the row itself inert, so only the switch and the optional fix button
  // react.
  return menu_row(fields.key, nullptr,
                  {std::move(label), spacer(),
                   switch_node(fields.label, fields.is_on, fields.available, fields.set)});
}

ViewNode plain_switch_row(std::string key, std::string label, bool on, SwitchAction action) {
  return menu_row(
      std::move(key), nullptr,
      {text("text", label), spacer(),
       switch_node(label, on, true, [action](bool value) { send_switch_event(action, value); })});
}

// A known update outranks the result of the last check: with `update` set, even a "failed" check
// shows the update row. All forms share the key "update", so it stays one row as the state
// changes.
ViewNode update_section(const Snapshot& s) {
  if (s.update) {
    const Update& update = *s.update;
    ViewNode title = text("title", update.installing ? "Updating to " + update.version + kEllipsis
                                                     : "Update to " + update.version);
    ViewNode texts =
        stack("texts", NodeKind::VStack, 1,
              {std::move(title), text("subtitle", "You have " + s.version, {11}, Tone::Secondary)});
    // A failed installation says why under the row's texts until the next one starts.
    if (update.error && !update.installing) {
      ViewNode error = text("error", *update.error, {11}, Tone::Secondary);
      error.wrap = true;
      texts.children.push_back(std::move(error));
    }
    // The spinner and the pill have different keys because widgets are kept by key; a change of
    // state therefore does not reuse one as the other.
    ViewNode side = node(update.installing ? "spinner" : "pill",
                         update.installing ? NodeKind::Spinner : NodeKind::Pill);
    if (!update.installing) {
      side.text = "Restart to update";
      side.font = {12, Weight::Semibold};
      side.tone = Tone::OnAccent;
      side.padding = {11, 5, 11, 5};
    }
    // While installing, the row gets an empty function, so a further press cannot send a second
    // update event.
    ViewNode row = menu_row(
        "update",
        update.installing ? std::function<void()>() : [] { send_event(PlainAction::Update); },
        {std::move(texts), spacer(), std::move(side)});
    row.accessible = update.installing ? "Updating to " + update.version
                                       : "Update to " + update.version + ". Restart to update";
    return row;
  }
  if (s.update_check && *s.update_check == "checking") {
    return menu_row("update", nullptr,
                    {text("title", std::string("Checking for updates") + kEllipsis), spacer(),
                     node("spinner", NodeKind::Spinner)});
  }
  // Each branch below fills this in. A missing or unknown check status falls to the last one,
  // which just names the running version.
  ViewNode detail;
  if (s.update_check && *s.update_check == "latest") {
    detail = text("detail", std::string("\u2713 Up to date ") + kMiddleDot + " " + s.version, {12},
                  Tone::Ok);
  } else if (s.update_check && *s.update_check == "failed") {
    detail = text("detail", std::string("Couldn't check ") + kMiddleDot + " Try again", {12},
                  Tone::Secondary);
  } else {
    detail = text("detail", "Version " + s.version, {12}, Tone::Secondary);
  }
  // All three details share this action, so "Try again" after a failure is the same request as a
  // first check.
  return menu_row("update", [] { send_event(PlainAction::CheckUpdates); },
                  {text("title", "Check for updates"), spacer(), std::move(detail)});
}

ViewNode links_section(const Snapshot& s, const LinkReadiness& links) {
  ViewNode section = stack("links", NodeKind::VStack, 0);
  section.centered = true;
  ViewNode divider = node("divider", NodeKind::Divider);
  divider.padding = {8, 0, 8, 4};
  section.children.push_back(std::move(divider));

  LinkSwitchFields wifi;
  wifi.key = "wifi";
  wifi.label = std::string("Use ") + kWiFi;
  // The port is tested first because a taken port also makes wifi_available false; in the other
  // order the row would wrongly say "No network".
  if (s.port_taken.value_or(false)) {
    wifi.note = port_taken_text(s.port);
  } else if (!links.wifi_available) {
    wifi.note = "No network";
  }
  // Without a usable network the switch shows off and is disabled even if wifi_enabled is true.
  // Only the display changes; the setting returns to view when the network does.
  wifi.is_on = links.wifi_available && s.wifi_enabled;
  wifi.available = links.wifi_available;
  wifi.set = [](bool on) { send_switch_event(SwitchAction::Wifi, on); };
  section.children.push_back(link_switch(std::move(wifi)));

  LinkSwitchFields ble;
  ble.key = "bluetooth";
  ble.label = "Use Bluetooth";
  if (s.ble_status == "unavailable") {
    ble.note = "Not available";
  } else if (s.ble_status == "off") {
    ble.note = "Bluetooth is off";
  }
  // A denied permission gets a button leading to the settings instead of a note, as the user can
  // act on it.
  if (s.ble_status == "denied") {
    ble.fix =
        std::make_pair(std::string("Allow in Settings"),
                       std::function<void()>([] { send_event(PlainAction::BluetoothSettings); }));
  }
  // A switch that is on stays usable whatever the radio says, so the user can always turn
  // Bluetooth off; it keeps its note.
  ble.available = links.bluetooth_available || s.ble_enabled;
  // Since `available` already includes ble_enabled, this shows the setting itself, unlike the
  // Wi-Fi row. Enabled with status "off" gives a switch that is on and usable, beside the note
  // "Bluetooth is off".
  ble.is_on = ble.available && s.ble_enabled;
  ble.set = [](bool on) { send_switch_event(SwitchAction::Bluetooth, on); };
  section.children.push_back(link_switch(std::move(ble)));

  // A snapshot that says nothing about apps counts as allowing them.
  ViewNode apps = plain_switch_row("apps", "Allow opening apps", s.apps_enabled.value_or(true),
                                   SwitchAction::Apps);
  apps.tooltip = "Lets paired phones open apps and websites here from their Apps tab";
  section.children.push_back(std::move(apps));
  section.children.push_back(
      plain_switch_row("login", "Open at login", s.autostart, SwitchAction::Autostart));
  section.children.push_back(update_section(s));
  // The shortcut is only a text here; the row binds no key.
  section.children.push_back(
      menu_row("quit", [] { send_event(PlainAction::Quit); },
               {text("title", "Quit"), spacer(), text("hint", "Ctrl+Q", {12}, Tone::Secondary)}));
  ViewNode shield = node("shield", NodeKind::Shield);
  shield.tone = Tone::Ok;
  // Wraps where the system font is too wide for one line of the panel.
  ViewNode note =
      text("text",
           std::string("Encrypted ") + kMiddleDot + " only your local network and nearby Bluetooth",
           {11}, Tone::Secondary);
  note.wrap = true;
  ViewNode footnote = stack("footnote", NodeKind::HStack, 6, {std::move(shield), std::move(note)});
  footnote.padding = {8, 6, 8, 2};
  section.children.push_back(std::move(footnote));
  return section;
}

// Every card and action button takes the look that the system version chooses.
void apply_looks(ViewNode& at, const platform::OsVersion& system) {
  if (at.kind == NodeKind::Card) {
    at.card = card_background(system, kCardRadius);
  }
  // Borderless buttons keep an empty style. Close falls under the non-prominent style together
  // with Plain.
  if (at.kind == NodeKind::Button && at.look != ButtonLook::Borderless) {
    at.style = action_button_style(system, at.look == ButtonLook::Prominent);
  }
  for (ViewNode& child : at.children) {
    apply_looks(child, system);
  }
}

}  // namespace

// Returns the first match. The pointer goes into `children`, so it is lost once that vector
// changes or its owner is destroyed.
const ViewNode* ViewNode::child(std::string_view wanted) const {
  for (const ViewNode& candidate : children) {
    if (candidate.key == wanted) {
      return &candidate;
    }
  }
  return nullptr;
}

// An empty path gives the node itself, and a missing step ends the walk with null. A key that
// contains '/' cannot be reached this way.
const ViewNode* ViewNode::find(std::string_view path) const {
  const ViewNode* at = this;
  while (at != nullptr && !path.empty()) {
    // For "list/rows" the slash is at 4: the walk enters "list" and keeps "rows". Next no slash is
    // found, so substr takes the whole rest and the path becomes empty, which ends the loop.
    const std::size_t slash = path.find('/');
    at = at->child(path.substr(0, slash));
    path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
  }
  return at;
}

// The state sits behind a shared pointer so that timers can outlive this object without touching
// freed memory. The scheduler is held by reference and must outlive it.
PhoneRowStates::PhoneRowStates(Scheduler& scheduler, std::function<void()> changed)
    : scheduler_(scheduler), shared_(std::make_shared<Shared>()) {
  shared_->changed = std::move(changed);
}

bool PhoneRowStates::armed(const std::string& id) const {
  return shared_->armed.count(id) != 0;
}

void PhoneRowStates::arm(const std::string& id) {
  // A repeated call neither restarts nor extends the running delay.
  if (armed(id)) {
    return;
  }
  // Numbers are not reused, which tells two armings of one id apart. Armed at 0 s as 1, dropped at
  // 1 s and armed again at 2 s as 2, the row ignores the timer at 3 s, because 2 is not 1, and is
  // cleared at 5 s.
  const std::uint64_t arming = shared_->next++;
  shared_->armed.emplace(id, arming);
  // The timer holds the state weakly and clears only its own arming: a row that was dropped, or
  // dropped and armed anew, is left alone.
  std::weak_ptr<Shared> weak = shared_;
  scheduler_.after(kDisarmDelay, [weak, id, arming] {
    auto shared = weak.lock();
    if (!shared) {
      return;
    }
    auto found = shared->armed.find(id);
    if (found == shared->armed.end() || found->second != arming) {
      return;
    }
    // Erased before the callback, so the rebuild it causes sees the row disarmed. The local
    // `shared` keeps the state alive even if the callback destroys the owner.
    shared->armed.erase(found);
    if (shared->changed) {
      shared->changed();
    }
  });
}

// Does not call `changed`: it runs inside a build, where asking for another would be circular.
// Timers of dropped rows stay scheduled and find nothing to clear.
void PhoneRowStates::keep_only(const std::vector<Device>& devices) {
  std::set<std::string> present;
  for (const Device& device : devices) {
    present.insert(device.id);
  }
  std::erase_if(shared_->armed, [&](const auto& entry) { return present.count(entry.first) == 0; });
}

// "Available" means that the link could be used, "ready" that it also is switched on. With the
// network on but wifi_enabled false, Wi-Fi is available and not ready.
LinkReadiness link_readiness(const Snapshot& s) {
  LinkReadiness links;
  // A port held by another program makes Wi-Fi as unusable as no network does.
  links.wifi_available = s.net_status == "on" && !s.port_taken.value_or(false);
  links.wifi_ready = s.wifi_enabled && links.wifi_available;
  links.ble_ready = s.ble_enabled && s.ble_status == "on";
  // Only these three statuses rule Bluetooth out, while ready demands exactly "on". Any other
  // status therefore leaves the switch usable without counting as a ready link.
  links.bluetooth_available =
      s.ble_status != "off" && s.ble_status != "denied" && s.ble_status != "unavailable";
  return links;
}

std::string status_text(bool wifi_ready, bool ble_ready) {
  if (wifi_ready && ble_ready) {
    return std::string("Ready on ") + kWiFi + " and Bluetooth";
  }
  if (wifi_ready) {
    return std::string("Ready on ") + kWiFi;
  }
  if (ble_ready) {
    return "Ready on Bluetooth";
  }
  return std::string(kWiFi) + " and Bluetooth are off";
}

std::string port_taken_text(std::int64_t port) {
  return kPortTakenStart + std::to_string(port) + kPortTakenEnd;
}

std::string grouped_code(const std::string& code) {
  // Characters as a reader counts them: a letter with its combining marks is one.
  if (!g_utf8_validate_len(code.data(), code.size(), nullptr)) {
    // Invalid text must not go further: g_utf8_next_char steps by the lead byte alone and could
    // run past the end.
    return code;
  }
  const glong scalars = g_utf8_strlen(code.data(), static_cast<gssize>(code.size()));
  // Pango fills one entry per position between characters, both ends included, so n scalars need n
  // + 1 entries; an empty code still gets one.
  std::vector<PangoLogAttr> attrs(static_cast<std::size_t>(scalars) + 1);
  pango_get_log_attrs(code.data(), static_cast<int>(code.size()), -1, pango_language_get_default(),
                      attrs.data(), static_cast<int>(attrs.size()));
  std::vector<std::size_t> starts;  // byte offsets where a character begins
  const char* at = code.data();
  // The loop stops before the entry for the end of the text, which is a cursor position too and
  // would make six characters count as seven.
  for (glong i = 0; i < scalars; ++i) {
    if (attrs[static_cast<std::size_t>(i)].is_cursor_position) {
      starts.push_back(static_cast<std::size_t>(at - code.data()));
    }
    at = g_utf8_next_char(at);
  }
  if (starts.size() != 6) {
    return code;
  }
  // The cut is a byte offset. "ABCDEF" has starts 0 to 5 and is cut at 3; if a two-byte accent
  // follows the A, the starts are 0, 3, 4, 5, 6, 7 and the cut falls at 5, still before the D.
  return code.substr(0, starts[3]) + " " + code.substr(starts[3]);
}

ViewNode build_popover_view(const Model& model, const ViewEnv& env) {
  // Before the first snapshot the root is an empty node under the same key, and the row states are
  // left untouched.
  if (!model.s()) {
    return node("root", NodeKind::Empty);
  }
  const Snapshot& s = *model.s();
  // Must come before the phone rows are built, since they read the armed state; a phone that left
  // and came back then starts with "Remove".
  if (env.rows != nullptr) {
    env.rows->keep_only(s.devices);
  }
  const LinkReadiness links = link_readiness(s);
  ViewNode root = stack("root", NodeKind::VStack, 10, {header_section(s, links)});
  root.padding = {10, 10, 10, 10};
  std::set<std::string> requests;
  for (const Pending& request : s.pending) {
    // A repeated id would make two cards answer for one request under one key: shown once.
    if (requests.insert(request.id).second) {
      root.children.push_back(pending_card(request));
    }
  }
  // Only an explicit false shows the card; a snapshot without the value does not.
  if (s.input_allowed && !*s.input_allowed) {
    root.children.push_back(accessibility_card());
  }
  if (s.pair_again) {
    root.children.push_back(pair_again_card(*s.pair_again));
  }
  // `env.model` should be the same object as `model`, or pressing show and close would change a
  // flag that this tree does not read.
  root.children.push_back(pairing_card(model, s, links, env.model));
  if (!s.devices.empty()) {
    root.children.push_back(phones_section(s, env));
  }
  root.children.push_back(links_section(s, links));
  // Runs last, over the complete tree; a card or button added after it would have no background or
  // style.
  apply_looks(root, env.system);
  return root;
}

}  // namespace tavrinel::popover
