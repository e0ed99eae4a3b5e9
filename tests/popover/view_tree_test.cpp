// The popover's view tree, built from snapshots without a display: texts, colours, section order,
// the pairing card's faces, phone rows with their two-press Remove on a fake clock, the link
// switches for every radio state, the update rows, and the events each control sends.

#include "popover/view_tree.h"
#include "popover/events.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <string>
#include <vector>

namespace tavrinel::popover {
namespace {

// The events sent by the controls, in order. It is global because the callback is a plain function
// with no context argument; SetUp empties it so that no test sees another's events.
std::vector<std::string> g_events;
void record(const char* event) {
  g_events.emplace_back(event);
}

// A scheduler whose time moves only when a test calls advance(), so a three-second timer can be
// checked to the millisecond without waiting. Tasks run on the caller's stack, inside advance().
class FakeScheduler final : public Scheduler {
 public:
  // The due time is stored as an absolute time, so later calls to advance() can be of any size and
  // still add up.
  void after(std::chrono::milliseconds delay, std::function<void()> task) override {
    tasks_.push_back({now_ + delay, std::move(task)});
  }
  // Moves time forward and runs what has become due, the exact due time included: 2900 ms and then
  // 100 ms fires a 3000 ms task. Due tasks run in the order they were scheduled, not by due time.
  void advance(std::chrono::milliseconds by) {
    now_ += by;
    // Due tasks leave tasks_ before the first one runs. A task may call after(), which grows
    // tasks_ and would break a loop still walking it; what it adds waits for the next advance().
    std::vector<Task> due;
    std::erase_if(tasks_, [&](Task& task) {
      if (task.at <= now_) {
        due.push_back(std::move(task));
        return true;
      }
      return false;
    });
    for (Task& task : due) {
      task.run();
    }
  }
  // Lets a test see that no timer was left behind.
  std::size_t pending() const { return tasks_.size(); }

 private:
  struct Task {
    std::chrono::milliseconds at;
    std::function<void()> run;
  };
  std::chrono::milliseconds now_{0};
  std::vector<Task> tasks_;
};

// A helper with both links on and ready, and no phones, requests or update set; each test changes
// only the fields it is about. The fraction in secs_left shows whether the countdown cuts or
// rounds.
Snapshot base() {
  Snapshot s;
  s.name = "Studio Mac";
  s.ip = "10.0.0.5";
  s.port = 47821;
  s.version = "1.0.0";
  s.code = "ABCDEF";
  s.secs_left = 299.6;
  s.enabled = true;
  s.wifi_enabled = true;
  s.net_status = "on";
  s.ble_enabled = true;
  s.ble_status = "on";
  s.autostart = false;
  s.pair_link = "https://example.test/p#ABCDEF";
  return s;
}

Device phone(std::string id, std::string name, bool connected, std::optional<std::string> via,
             double last_seen) {
  return Device{std::move(id), std::move(name), connected, std::move(via), last_seen};
}

// Holds what outlives a single tree: the model with its last snapshot and revealed flag, the armed
// state of the phone rows, and the fake clock. A tree is a value made from these, so a change
// shows only in a tree built afterwards.
class ViewTree : public ::testing::Test {
 protected:
  void SetUp() override {
    g_events.clear();
    set_event_callback(record);
  }
  // The callback is set for the whole process, so it is taken away again after each test.
  void TearDown() override { set_event_callback(nullptr); }

  // Takes the snapshot in and builds from it. The revealed flag is not part of the snapshot and
  // carries over from one build to the next.
  ViewNode build(Snapshot s) {
    model.apply(std::move(s));
    return build_popover_view(model, env());
  }
  // Builds again from the same snapshot, to show what a pressed control changed in the model or in
  // the rows.
  ViewNode rebuild() { return build_popover_view(model, env()); }
  // The environment points into the fixture, so actions of a built tree work only while the
  // fixture lives. The time of day is fixed at 1,000,000 s, which makes last-seen texts
  // repeatable; it is separate from the scheduler's clock.
  ViewEnv env() {
    ViewEnv e;
    e.model = &model;
    e.rows = &rows;
    e.now = [] { return 1'000'000.0; };
    // Counted in the same counter as the callback given to rows below, so a test sees one total
    // whichever of the two asks for a new build.
    e.rows_changed = [this] { ++rebuilds; };
    return e;
  }
  // The keys of the direct children in display order; comparing the whole list also catches a node
  // that should not be there.
  static std::vector<std::string> keys(const ViewNode& node) {
    std::vector<std::string> out;
    for (const ViewNode& child : node.children) {
      out.push_back(child.key);
    }
    return out;
  }
  // Looks a node up by its slash-separated keys. A missing node fails the test but yields an empty
  // node, so the remaining checks still run. The result refers into root: with a temporary tree it
  // is good only until the end of that statement.
  static const ViewNode& at(const ViewNode& root, std::string_view path) {
    const ViewNode* found = root.find(path);
    if (found == nullptr) {
      ADD_FAILURE() << "no node at " << path;
      static const ViewNode missing;
      return missing;
    }
    return *found;
  }

  Model model;
  // Must stay above rows, which is built from it: members are constructed in the order they are
  // declared.
  FakeScheduler clock;
  int rebuilds = 0;
  PhoneRowStates rows{clock, [this] { ++rebuilds; }};
};

TEST_F(ViewTree, BeforeTheFirstSnapshotNothingShows) {
  ViewNode root = build_popover_view(model, env());
  EXPECT_EQ(root.kind, NodeKind::Empty);
  EXPECT_TRUE(root.children.empty());
}

TEST_F(ViewTree, StatusTextAndDot) {
  struct Case {
    bool enabled, wifi_enabled;
    std::string net;
    bool ble_enabled;
    std::string ble;
    std::string line;
    Tone dot;
  };
  // A link counts as ready only when its switch is on and its status is exactly "on"; "On" and
  // "ON" do not match. Pausing wins over ready links. The hyphen in the expected texts is the
  // non-breaking U+2011, so a plain hyphen would not compare equal.
  const std::vector<Case> cases = {
      {true, true, "on", true, "on", "Ready on Wi\u2011Fi and Bluetooth", Tone::Ok},
      {true, true, "on", false, "on", "Ready on Wi\u2011Fi", Tone::Ok},
      {true, true, "off", true, "on", "Ready on Bluetooth", Tone::Ok},
      {true, false, "on", true, "denied", "Wi\u2011Fi and Bluetooth are off", Tone::Secondary},
      {true, true, "On", true, "ON", "Wi\u2011Fi and Bluetooth are off", Tone::Secondary},
      {false, true, "on", true, "on", "Paused, phones can't connect", Tone::Secondary},
  };
  for (const Case& c : cases) {
    Snapshot s = base();
    s.enabled = c.enabled;
    s.wifi_enabled = c.wifi_enabled;
    s.net_status = c.net;
    s.ble_enabled = c.ble_enabled;
    s.ble_status = c.ble;
    ViewNode root = build(s);
    EXPECT_EQ(at(root, "header/titles/status/line").text, c.line) << c.net << " " << c.ble;
    EXPECT_EQ(at(root, "header/titles/status/dot").tone, c.dot) << c.line;
    EXPECT_EQ(at(root, "header/switch").on, c.enabled);
    EXPECT_EQ(at(root, "header/switch").accessible, "Accept connections");
  }
}

// Another program holds the listener's port (another user's helper on this computer): the Wi-Fi
// row and, while nothing else is ready, the status line say so, the row's other words and the
// network unchanged; a code is offered only while some link can take a phone.
TEST_F(ViewTree, APortHeldByAnotherProgramIsSaidAndACodeIsOfferedOnlyWhenALinkCanPair) {
  const std::string taken = "Port 47821 is used by another program";
  struct Case {
    bool port_taken;
    std::string ble;
    std::string line;
    std::optional<std::string> wifi_note;
    bool code_offered;
  };
  // The first row has no link left, so the port takes over the status line. In the second,
  // Bluetooth is ready and keeps the line, while the Wi-Fi row still carries the note.
  const std::vector<Case> cases = {
      {true, "unavailable", taken, taken, false},
      {true, "on", "Ready on Bluetooth", taken, true},
      {false, "unavailable", "Ready on Wi\u2011Fi", std::nullopt, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    Snapshot s = base();
    s.port_taken = c.port_taken;
    s.ble_status = c.ble;
    // Switches Bluetooth off when it is unavailable, so that row really has no link left.
    s.ble_enabled = c.ble == "on";
    // Revealed beforehand, so that a missing QR code can only come from the code not being
    // offered.
    model.set_revealed(true);
    ViewNode root = build(s);
    EXPECT_EQ(at(root, "header/titles/status/line").text, c.line);
    // The dot is green in the same cases in which a code is offered, when at least one link is
    // ready, so one expected value serves both checks.
    EXPECT_EQ(at(root, "header/titles/status/dot").tone,
              c.code_offered ? Tone::Ok : Tone::Secondary);
    const ViewNode& wifi = at(root, "links/wifi");
    EXPECT_EQ(at(wifi, "label/text").text, "Use Wi\u2011Fi");
    const ViewNode* note = wifi.find("label/note");
    // Compared as optionals, so that a missing note and a wrong note both fail without following a
    // null pointer.
    EXPECT_EQ(note ? std::optional(note->text) : std::nullopt, c.wifi_note);
    // The snapshot still says Wi-Fi is enabled; the row nevertheless shows the switch off and
    // locked while the port is held.
    EXPECT_EQ(at(wifi, "switch").on, !c.port_taken);
    EXPECT_EQ(at(wifi, "switch").enabled, !c.port_taken);
    if (c.code_offered) {
      EXPECT_NE(at(root, "pairing").child("qr"), nullptr);
    } else {
      // The full list of keys shows that neither the QR code nor the address row is left in the
      // card.
      EXPECT_EQ(keys(at(root, "pairing")), (std::vector<std::string>{"title", "prompt"}));
      EXPECT_EQ(at(root, "pairing/prompt").text,
                "Phones can pair once Wi\u2011Fi or Bluetooth is ready.");
      EXPECT_EQ(at(root, "pairing/title").child("close"), nullptr);
      // Not offered when the code was hidden either: no "Show code & QR".
      model.set_revealed(false);
      EXPECT_EQ(at(build(s), "pairing").child("show"), nullptr);
    }
  }
}

// While the helper waits for the keyring no phone can connect: the line says so with a grey dot
// whatever the links, no code is offered (also when it was revealed before), and the paired
// phones stay listed.
TEST_F(ViewTree, WaitingForTheKeyringOffersNoCode) {
  Snapshot s = base();
  s.devices = {phone("d1", "Pixel", false, std::nullopt, 0)};
  model.set_revealed(true);
  // Both links stay ready in this snapshot, so the grey dot and the missing code come from the
  // waiting alone.
  s.waiting_for_keyring = true;
  ViewNode root = build(s);
  EXPECT_EQ(at(root, "header/titles/status/line").text, "Waiting for the keyring");
  EXPECT_EQ(at(root, "header/titles/status/dot").tone, Tone::Secondary);
  EXPECT_EQ(keys(at(root, "pairing")), (std::vector<std::string>{"title", "prompt"}));
  EXPECT_EQ(at(root, "pairing/prompt").text,
            "Phones can connect and pair once the keyring answers.");
  EXPECT_EQ(at(root, "pairing/title").child("close"), nullptr);
  EXPECT_NE(root.child("phones"), nullptr);

  // Paused is the user's own choice and says so first.
  s.enabled = false;
  EXPECT_EQ(at(build(s), "header/titles/status/line").text, "Paused, phones can't connect");

  // Once the key is read, the code shows as the user left it.
  s.enabled = true;
  s.waiting_for_keyring = false;
  root = build(s);
  EXPECT_EQ(at(root, "header/titles/status/line").text, "Ready on Wi\u2011Fi and Bluetooth");
  EXPECT_EQ(at(root, "header/titles/status/dot").tone, Tone::Ok);
  // The revealed flag was set once, before the wait, and nothing set it again: waiting hides the
  // code without clearing the flag.
  EXPECT_NE(at(root, "pairing").child("qr"), nullptr);
}

// After a change of identity a card above the pairing card says, in orange and in the core's
// words, that the phones paired before must pair again; without them there is no card.
TEST_F(ViewTree, AChangeOfIdentitySaysWhichPhonesMustPairAgain) {
  Snapshot s = base();
  // The base snapshot has no such notice, so the card must be missing here before its presence
  // means anything below.
  EXPECT_EQ(build(s).child("pair-again"), nullptr);
  s.pair_again = PairAgain{"Pair your phones again",
                           "This computer has a new identity, so phones paired before can no "
                           "longer connect: Pixel, Anna\u2019s iPhone."};
  ViewNode root = build(s);
  const std::vector<std::string> order = keys(root);
  const auto card = std::find(order.begin(), order.end(), "pair-again");
  // Stops the test when the card is missing, because the next check reads through the iterator and
  // the one after it.
  ASSERT_NE(card, order.end());
  EXPECT_EQ(*std::next(card), "pairing");
  EXPECT_EQ(at(root, "pair-again/title").text, "Pair your phones again");
  EXPECT_EQ(at(root, "pair-again/title").tone, Tone::Orange);
  EXPECT_EQ(at(root, "pair-again/body").text,
            "This computer has a new identity, so phones paired before can no longer connect: "
            "Pixel, Anna\u2019s iPhone.");
  EXPECT_TRUE(at(root, "pair-again/body").wrap);
}

TEST_F(ViewTree, HeaderNameAndFonts) {
  Snapshot s = base();
  s.name = "<b>Mac & co</b>";
  ViewNode root = build(s);
  const ViewNode& name = at(root, "header/titles/name");
  EXPECT_EQ(name.text, "<b>Mac & co</b>");  // verbatim: labels never read markup
  EXPECT_EQ(name.font, (Font{15, Weight::Semibold}));
  EXPECT_EQ(at(root, "header/titles/status/line").font.size, 12);
  // From here on the checks fix the layout numbers, so a deliberate change of the spacing has to
  // be made here as well.
  EXPECT_EQ(at(root, "header").padding, (Padding{8, 6, 8, 4}));
  EXPECT_EQ(root.padding, (Padding{10, 10, 10, 10}));
  EXPECT_EQ(root.spacing, 10);
}

TEST_F(ViewTree, SectionOrder) {
  Snapshot s = base();
  ViewNode root = build(s);
  EXPECT_EQ(keys(root), (std::vector<std::string>{"header", "pairing", "links"}));

  // Two requests under the same name: the cards are told apart by the request id in their key, not
  // by the name.
  s.pending = {{"r1", "Ann's phone"}, {"r2", "Ann's phone"}};
  s.input_allowed = false;
  s.devices = {phone("d1", "Pixel", false, std::nullopt, 0)};
  root = build(s);
  EXPECT_EQ(keys(root), (std::vector<std::string>{"header", "pending:r1", "pending:r2",
                                                  "accessibility", "pairing", "phones", "links"}));
  EXPECT_TRUE(at(root, "pending:r1").bordered);
  EXPECT_TRUE(at(root, "accessibility").bordered);
  EXPECT_FALSE(at(root, "pairing").bordered);

  s.input_allowed = true;
  // The field has three states. Only an explicit false shows the card; true and absent both leave
  // it out.
  EXPECT_EQ(build(s).child("accessibility"), nullptr);
  s.input_allowed.reset();
  EXPECT_EQ(build(s).child("accessibility"), nullptr);

  // The links card lists every row even with phones and requests present. The names here are the
  // path parts that the tests below use.
  EXPECT_EQ(keys(at(build(s), "links")),
            (std::vector<std::string>{"divider", "wifi", "bluetooth", "apps", "login", "update",
                                      "quit", "footnote"}));
}

TEST_F(ViewTree, PendingCardsAnswerTheirOwnRequest) {
  Snapshot s = base();
  s.pending = {{"r1", "Same"}, {"r2", "Same"}};
  ViewNode root = build(s);
  EXPECT_EQ(at(root, "pending:r1/row/texts/name").text, "Same");
  EXPECT_EQ(at(root, "pending:r1/row/texts/subtitle").text, "wants to pair");
  EXPECT_EQ(at(root, "pending:r1/row/allow").look, ButtonLook::Prominent);
  EXPECT_EQ(at(root, "pending:r1/row/deny").look, ButtonLook::Plain);
  // Answered in reverse order, and with different answers, so an action tied to the wrong card
  // would show in the ids or in the order of the events.
  at(root, "pending:r2/row/deny").action();
  at(root, "pending:r1/row/allow").action();
  EXPECT_EQ(g_events, (std::vector<std::string>{R"({"a":"answer","allow":false,"id":"r2"})",
                                                R"({"a":"answer","allow":true,"id":"r1"})"}));
}

TEST_F(ViewTree, AccessibilityCard) {
  Snapshot s = base();
  s.input_allowed = false;
  ViewNode root = build(s);
  EXPECT_EQ(at(root, "accessibility/title").text, "Allow control of this Mac");
  EXPECT_EQ(at(root, "accessibility/body").text,
            "The trackpad, keys and media buttons need Accessibility access. Volume works "
            "without it.");
  EXPECT_TRUE(at(root, "accessibility/body").wrap);
  // The button only sends the event. The card stays until a later snapshot says that input is
  // allowed.
  at(root, "accessibility/open").action();
  EXPECT_EQ(g_events, (std::vector<std::string>{R"({"a":"accessibility"})"}));
}

// Walks the card through its faces: hidden without phones, hidden with one phone, revealed, and
// hidden again.
TEST_F(ViewTree, PairingCardFaces) {
  Snapshot s = base();
  ViewNode root = build(s);
  EXPECT_EQ(at(root, "pairing/title/text").text, "Pair a phone");
  EXPECT_EQ(root.find("pairing/title/close"), nullptr);  // no close button while hidden
  EXPECT_EQ(at(root, "pairing/prompt").text,
            "Show a one-time code and QR, then scan it with your phone. No app yet? The scan "
            "opens the App Store or Google Play.");
  // One paired phone is enough to switch to the shorter prompt, even though that phone is not
  // connected.
  s.devices = {phone("d1", "Pixel", false, std::nullopt, 0)};
  root = build(s);
  EXPECT_EQ(at(root, "pairing/prompt").text, "Show a one-time code and QR to add another phone.");

  EXPECT_EQ(at(root, "pairing/show").text, "Show code & QR");
  EXPECT_EQ(at(root, "pairing/show").symbol, "qrcode");
  at(root, "pairing/show").action();
  EXPECT_TRUE(model.revealed());
  EXPECT_TRUE(g_events.empty());  // revealing sends nothing
  // The old tree still shows the hidden face; the press changed only the model, so a new tree is
  // needed.
  root = rebuild();
  EXPECT_EQ(root.find("pairing/prompt"), nullptr);
  EXPECT_EQ(at(root, "pairing/title/close").accessible, "Hide code and QR");
  EXPECT_EQ(at(root, "pairing/qr/image").accessible, "QR code for pairing");
  // The picture exists because the base snapshot has a pairing link; the next test empties the
  // link and expects no picture.
  EXPECT_NE(at(root, "pairing/qr/image").image, nullptr);
  EXPECT_EQ(at(root, "pairing/qr/scan").text, "Scan with your phone's camera");
  EXPECT_EQ(at(root, "pairing/qr/or/text").text, "or type");
  // Six characters are split three and three. The countdown cuts the fraction: 299.6 s becomes
  // 299, which is 4 * 60 + 59.
  EXPECT_EQ(at(root, "pairing/qr/code").text, "ABC DEF");
  EXPECT_EQ(at(root, "pairing/qr/code").font, (Font{34, Weight::Semibold, true, 3}));
  EXPECT_EQ(at(root, "pairing/qr/expiry/countdown").text, "Expires in 4:59");
  EXPECT_EQ(at(root, "pairing/qr/expiry/dot").text, "\u00b7");
  EXPECT_EQ(at(root, "pairing/address/label").text, "Add by IP");
  EXPECT_EQ(at(root, "pairing/address/value").text, "10.0.0.5:47821");
  at(root, "pairing/qr/expiry/new").action();
  // This is still the whole list: revealing the code earlier sent nothing, so the new-code request
  // is the only event.
  EXPECT_EQ(g_events, (std::vector<std::string>{R"({"a":"new_code"})"}));

  at(root, "pairing/title/close").action();
  EXPECT_FALSE(model.revealed());
  EXPECT_NE(rebuild().find("pairing/prompt"), nullptr);
}

TEST_F(ViewTree, CodeAndCountdownTexts) {
  struct Case {
    std::string code;
    double secs;
    std::string shown, countdown;
  };
  // A code is split only when it has exactly six characters as a reader sees them. E with a
  // combining accent counts as one, so that code has seven code points but six characters. The
  // four-character code is six bytes long in UTF-8 and must stay whole. A negative time shows as
  // 0:00.
  for (const Case& c :
       std::vector<Case>{{"ABCDEF", 299.6, "ABC DEF", "Expires in 4:59"},
                         {"ABCDE", 59.0, "ABCDE", "Expires in 0:59"},
                         // Grouped by characters, not bytes.
                         {"\u00c4\u00d6\u00dc123", 60, "\u00c4\u00d6\u00dc 123", "Expires in 1:00"},
                         {"E\u0301COL12", 60, "E\u0301CO L12", "Expires in 1:00"},
                         {"\u00c4\u00d6BC", 60, "\u00c4\u00d6BC", "Expires in 1:00"},
                         {"", -3, "", "Expires in 0:00"}}) {
    Snapshot s = base();
    s.code = c.code;
    s.secs_left = c.secs;
    // With no link there is nothing to encode, so every row here also covers the face without a
    // picture.
    s.pair_link.clear();
    model.set_revealed(true);
    ViewNode root = build(s);
    EXPECT_EQ(at(root, "pairing/qr/code").text, c.shown);
    EXPECT_EQ(at(root, "pairing/qr/expiry/countdown").text, c.countdown);
    // Without a QR picture the rest of the revealed face still shows.
    EXPECT_EQ(root.find("pairing/qr/image"), nullptr);
    EXPECT_NE(root.find("pairing/qr/scan"), nullptr);
  }
}

TEST_F(ViewTree, PhoneRows) {
  Snapshot s = base();
  // The connected rows cover the three values of via; the absent one is shown as Wi-Fi. The phone
  // that is away was seen 7200 s before the fixed time, which gives 2 h.
  s.devices = {phone("a", "Blue", true, "bluetooth", 0), phone("b", "Wifi", true, "wifi", 0),
               phone("c", "Plain", true, std::nullopt, 0),
               phone("d", "Away", false, std::nullopt, 1'000'000.0 - 7200),
               phone("e", "Never", false, std::nullopt, 0)};
  ViewNode root = build(s);
  const std::string rows = "phones/list/rows/";
  EXPECT_EQ(at(root, "phones/title").text, "Paired phones");
  // The list grows with its rows up to four: five phones get 4 * 48 = 192, and three phones, at
  // the end of this test, get 144.
  EXPECT_EQ(at(root, "phones/list").height, 4 * 48);
  struct Row {
    std::string id, text, accessible;
    Tone tone;
    bool glyph, bluetooth;
  };
  for (const Row& r : std::vector<Row>{
           {"a", "Connected", "Connected over Bluetooth", Tone::Ok, true, true},
           {"b", "Connected", "Connected over Wi\u2011Fi", Tone::Ok, true, false},
           {"c", "Connected", "Connected over Wi\u2011Fi", Tone::Ok, true, false},
           {"d", "Last seen 2 h ago", "Last seen 2 h ago", Tone::Secondary, false, false},
           {"e", "Never connected", "Never connected", Tone::Secondary, false, false}}) {
    const ViewNode& row = at(root, rows + "phone:" + r.id);
    EXPECT_EQ(at(row, "texts/state/text").text, r.text) << r.id;
    EXPECT_EQ(at(row, "texts/state/text").tone, r.tone) << r.id;
    // The visible text says only "Connected" and leaves the kind of link to the glyph; the
    // accessible text names the link for those who cannot see the glyph.
    EXPECT_EQ(at(row, "texts/state").accessible, r.accessible) << r.id;
    const ViewNode* glyph = row.find("texts/state/link");
    ASSERT_EQ(glyph != nullptr, r.glyph) << r.id;
    if (glyph != nullptr) {
      // The glyph's on flag picks the picture: true for Bluetooth, false for Wi-Fi. Phones that
      // are not connected have no glyph at all.
      EXPECT_EQ(glyph->on, r.bluetooth) << r.id;
      EXPECT_EQ(glyph->tone, Tone::Ok);
    }
    EXPECT_EQ(at(row, "remove").text, "Remove");
    EXPECT_EQ(at(row, "remove").accessible, "Remove " + at(row, "texts/name").text);
  }
  s.devices.resize(3);
  EXPECT_EQ(at(build(s), "phones/list").height, 3 * 48);
}

TEST_F(ViewTree, RemoveArmsThenConfirmsThenDisarmsAfterThreeSeconds) {
  Snapshot s = base();
  s.devices = {phone("a", "Alpha", false, std::nullopt, 0),
               phone("b", "Beta", false, std::nullopt, 0)};
  ViewNode root = build(s);
  // The first press only arms the row: it sends no event, but asks for a new build so that the
  // button can change its text.
  at(root, "phones/list/rows/phone:a/remove").action();
  EXPECT_TRUE(g_events.empty());
  EXPECT_EQ(rebuilds, 1);
  root = rebuild();
  // Refers into root, which is not assigned again in this test, so its action can still be pressed
  // after time has moved.
  const ViewNode& armed = at(root, "phones/list/rows/phone:a/remove");
  EXPECT_EQ(armed.text, "Confirm");
  EXPECT_EQ(armed.tone, Tone::Orange);
  EXPECT_EQ(armed.accessible, "Remove Alpha");
  // Arming belongs to one phone; the row next to it keeps its ordinary button.
  EXPECT_EQ(at(root, "phones/list/rows/phone:b/remove").text, "Remove");

  // 100 ms before the limit the row is still armed. Each further press sends the removal again,
  // without disarming the row or restarting its timer.
  clock.advance(std::chrono::milliseconds(2900));
  armed.action();
  armed.action();
  EXPECT_EQ(g_events,
            (std::vector<std::string>{R"({"a":"remove","id":"a"})", R"({"a":"remove","id":"a"})"}));
  clock.advance(std::chrono::milliseconds(100));
  // One call for arming and one for the timer at 2900 + 100 = 3000 ms; the two confirming presses
  // asked for no build.
  EXPECT_EQ(rebuilds, 2);
  EXPECT_EQ(at(rebuild(), "phones/list/rows/phone:a/remove").text, "Remove");
  // The confirming presses scheduled nothing of their own, or a task would still be waiting here.
  EXPECT_EQ(clock.pending(), 0u);
}

TEST_F(ViewTree, RowDroppedBeforeItsTimerKeepsNoState) {
  Snapshot s = base();
  s.devices = {phone("a", "Alpha", false, std::nullopt, 0)};
  ViewNode root = build(s);
  // Armed at 0 ms, so this first timer is due at 3000 ms.
  at(root, "phones/list/rows/phone:a/remove").action();
  Snapshot gone = base();
  // Building without the phone must drop its armed state, although the timer stays scheduled and
  // will still fire.
  root = build(gone);
  EXPECT_EQ(root.child("phones"), nullptr);
  clock.advance(std::chrono::milliseconds(1000));
  // The same phone is back and armed anew: the first timer must not disarm it.
  root = build(s);
  EXPECT_EQ(at(root, "phones/list/rows/phone:a/remove").text, "Remove");
  // Armed again at 1000 ms, with a second timer due at 4000 ms.
  at(root, "phones/list/rows/phone:a/remove").action();
  clock.advance(std::chrono::milliseconds(2000));  // the first timer is due now
  EXPECT_EQ(at(rebuild(), "phones/list/rows/phone:a/remove").text, "Confirm");
  // Taken after the first timer has passed, so the next check counts only what the second one does
  // at 4000 ms.
  const int before = rebuilds;
  clock.advance(std::chrono::milliseconds(1000));
  EXPECT_EQ(rebuilds, before + 1);
  EXPECT_EQ(at(rebuild(), "phones/list/rows/phone:a/remove").text, "Remove");
}

TEST_F(ViewTree, LinkSwitchesPerState) {
  struct Case {
    std::string net;
    bool wifi_enabled;
    std::string ble;
    bool ble_enabled;
    bool wifi_on, wifi_enabled_switch;
    std::optional<std::string> wifi_note;
    bool ble_on, ble_enabled_switch;
    std::optional<std::string> ble_note;
    bool fix;
  };
  // The two links differ. Without a network the Wi-Fi switch shows off and is locked although the
  // user left it on. Bluetooth that is on stays on and usable whatever its status; when it is off,
  // a denied, missing or switched-off radio locks it. Denied access offers a button and no note,
  // and "resetting" leaves the switch usable with no note.
  const std::vector<Case> cases = {
      {"on", true, "on", true, true, true, std::nullopt, true, true, std::nullopt, false},
      {"off", true, "on", false, false, false, "No network", false, true, std::nullopt, false},
      {"on", false, "denied", false, false, true, std::nullopt, false, false, std::nullopt, true},
      {"on", true, "unavailable", false, true, true, std::nullopt, false, false, "Not available",
       false},
      {"on", true, "off", false, true, true, std::nullopt, false, false, "Bluetooth is off", false},
      {"on", true, "resetting", false, true, true, std::nullopt, false, true, std::nullopt, false},
      // Bluetooth switched on stays usable and on, with its note, so it can be turned off.
      {"on", true, "unavailable", true, true, true, std::nullopt, true, true, "Not available",
       false},
      {"on", true, "denied", true, true, true, std::nullopt, true, true, std::nullopt, true},
  };
  for (const Case& c : cases) {
    Snapshot s = base();
    s.net_status = c.net;
    s.wifi_enabled = c.wifi_enabled;
    s.ble_status = c.ble;
    s.ble_enabled = c.ble_enabled;
    ViewNode root = build(s);
    const std::string where = c.net + "/" + c.ble;
    const ViewNode& wifi = at(root, "links/wifi");
    EXPECT_EQ(at(wifi, "label/text").text, "Use Wi\u2011Fi");
    EXPECT_EQ(at(wifi, "switch").on, c.wifi_on) << where;
    EXPECT_EQ(at(wifi, "switch").enabled, c.wifi_enabled_switch) << where;
    EXPECT_EQ(at(wifi, "switch").accessible, "Use Wi\u2011Fi");
    // The label is greyed together with its switch, so it follows whether the switch can be used,
    // not whether it is on.
    EXPECT_EQ(at(wifi, "label/text").tone, c.wifi_enabled_switch ? Tone::Primary : Tone::Secondary);
    const ViewNode* wifi_note = wifi.find("label/note");
    EXPECT_EQ(wifi_note ? std::optional(wifi_note->text) : std::nullopt, c.wifi_note) << where;
    const ViewNode& ble = at(root, "links/bluetooth");
    EXPECT_EQ(at(ble, "switch").on, c.ble_on) << where;
    EXPECT_EQ(at(ble, "switch").enabled, c.ble_enabled_switch) << where;
    const ViewNode* ble_note = ble.find("label/note");
    EXPECT_EQ(ble_note ? std::optional(ble_note->text) : std::nullopt, c.ble_note) << where;
    const ViewNode* fix = ble.find("label/fix");
    ASSERT_EQ(fix != nullptr, c.fix) << where;
    if (fix != nullptr) {
      EXPECT_EQ(fix->text, "Allow in Settings");
      fix->action();
      // Events pile up over the rows of the table, so only the newest one is compared.
      EXPECT_EQ(g_events.back(), R"({"a":"bluetooth_settings"})");
    }
    EXPECT_FALSE(static_cast<bool>(ble.action));  // a switch row is not clickable
  }
}

TEST_F(ViewTree, SwitchesSendTheirEventAndKeepTheSnapshotValue) {
  Snapshot s = base();
  // Leaves the field absent, which is not the same as false: the row must then show on.
  s.apps_enabled.reset();
  s.autostart = false;
  ViewNode root = build(s);
  EXPECT_TRUE(at(root, "links/apps/switch").on);  // absent shows on
  EXPECT_EQ(at(root, "links/apps").tooltip,
            "Lets paired phones open apps and websites here from their Apps tab");
  EXPECT_EQ(at(root, "links/apps/text").text, "Allow opening apps");
  EXPECT_EQ(at(root, "links/login/text").text, "Open at login");
  // Each switch sends the position it was asked to take. The model is left alone, so the shown
  // position changes only when a new snapshot brings it.
  at(root, "header/switch").toggle(false);
  at(root, "links/wifi/switch").toggle(false);
  at(root, "links/bluetooth/switch").toggle(false);
  at(root, "links/apps/switch").toggle(false);
  at(root, "links/login/switch").toggle(true);
  EXPECT_EQ(g_events, (std::vector<std::string>{
                          R"({"a":"enabled","on":false})", R"({"a":"wifi","on":false})",
                          R"({"a":"bluetooth","on":false})", R"({"a":"apps","on":false})",
                          R"({"a":"autostart","on":true})"}));
  // Nothing changed: the next build shows the snapshot's positions again.
  root = rebuild();
  EXPECT_TRUE(at(root, "header/switch").on);
  EXPECT_FALSE(at(root, "links/login/switch").on);
}

TEST_F(ViewTree, UpdateRows) {
  struct Case {
    std::optional<Update> update;
    std::optional<std::string> check;
    std::string title;
    std::string side;  // key of the right-hand node
    std::string detail;
    Tone tone;
    std::optional<std::string> event;
    std::string accessible;
  };
  // An available update wins over the check status, as the first row shows with "checking" set as
  // well. While installing or checking, the row has a spinner and no action, so it cannot be
  // started twice. An unknown status, "Checking" with a capital included, falls back to the
  // installed number.
  const std::vector<Case> cases = {
      {Update{"1.2.0", false, std::nullopt}, "checking", "Update to 1.2.0", "pill",
       "Restart to update", Tone::OnAccent, R"({"a":"update"})",
       "Update to 1.2.0. Restart to update"},
      {Update{"1.2.0", true, std::nullopt}, std::nullopt, "Updating to 1.2.0\u2026", "spinner", "",
       Tone::Primary, std::nullopt, "Updating to 1.2.0"},
      {std::nullopt, "checking", "Checking for updates\u2026", "spinner", "", Tone::Primary,
       std::nullopt, ""},
      {std::nullopt, "latest", "Check for updates", "detail", "\u2713 Up to date \u00b7 1.0.0",
       Tone::Ok, R"({"a":"check_updates"})", ""},
      {std::nullopt, "failed", "Check for updates", "detail", "Couldn't check \u00b7 Try again",
       Tone::Secondary, R"({"a":"check_updates"})", ""},
      {std::nullopt, "idle", "Check for updates", "detail", "Version 1.0.0", Tone::Secondary,
       R"({"a":"check_updates"})", ""},
      {std::nullopt, std::nullopt, "Check for updates", "detail", "Version 1.0.0", Tone::Secondary,
       R"({"a":"check_updates"})", ""},
      {std::nullopt, "Checking", "Check for updates", "detail", "Version 1.0.0", Tone::Secondary,
       R"({"a":"check_updates"})", ""},
  };
  for (const Case& c : cases) {
    Snapshot s = base();
    s.update = c.update;
    s.update_check = c.check;
    ViewNode root = build(s);
    const ViewNode& row = at(root, "links/update");
    const ViewNode* title = row.find("texts/title");
    // An available update puts its title in a column with a subtitle; the other rows have the
    // title directly in the row.
    if (title == nullptr) {
      title = row.find("title");
    }
    ASSERT_NE(title, nullptr);
    EXPECT_EQ(title->text, c.title);
    const ViewNode& side = at(row, c.side);
    EXPECT_EQ(side.text, c.detail) << c.title;
    // A spinner has no text, so its tone says nothing and is not compared.
    if (!c.detail.empty()) {
      EXPECT_EQ(side.tone, c.tone) << c.title;
    }
    EXPECT_EQ(row.accessible, c.accessible);
    // Stops the test on a mismatch, because the expected event is read below whenever the row has
    // an action.
    ASSERT_EQ(static_cast<bool>(row.action), c.event.has_value()) << c.title;
    // Emptied for each row, so that the press must send exactly one event.
    g_events.clear();
    if (row.action) {
      row.action();
      EXPECT_EQ(g_events, std::vector<std::string>{*c.event});
    }
  }
  Snapshot s = base();
  s.update = Update{"1.2.0", false, std::nullopt};
  EXPECT_EQ(at(build(s), "links/update/texts/subtitle").text, "You have 1.0.0");
  EXPECT_EQ(build(s).find("links/update/texts/error"), nullptr);
  // A failed installation says why under the texts, wrapped, and the row still offers the update;
  // while the next one runs the reason is gone.
  s.update->error = "Updates are installed only into the folder of a release package";
  // Kept in a named tree because error refers into it and is read over several statements.
  const ViewNode failed = build(s);
  const ViewNode& error = at(failed, "links/update/texts/error");
  EXPECT_EQ(error.text, "Updates are installed only into the folder of a release package");
  EXPECT_TRUE(error.wrap);
  EXPECT_EQ(error.tone, Tone::Secondary);
  EXPECT_EQ(at(failed, "links/update/pill").text, "Restart to update");
  // The error text is still set in this snapshot; the installation that is running hides it.
  s.update->installing = true;
  EXPECT_EQ(build(s).find("links/update/texts/error"), nullptr);
}

TEST_F(ViewTree, QuitAndFootnote) {
  ViewNode root = build(base());
  EXPECT_EQ(at(root, "links/quit/title").text, "Quit");
  EXPECT_EQ(at(root, "links/footnote/text").text,
            "Encrypted \u00b7 only your local network and nearby Bluetooth");
  EXPECT_EQ(at(root, "links/footnote/shield").tone, Tone::Ok);
  // Here the row itself is pressed, unlike the switch rows, which have no action of their own.
  at(root, "links/quit").action();
  EXPECT_EQ(g_events, (std::vector<std::string>{R"({"a":"quit"})"}));
}

TEST_F(ViewTree, CardsAndActionButtonsWearTheSystemsLook) {
  Snapshot s = base();
  s.devices = {phone("a", "Alpha", false, std::nullopt, 0)};
  s.pending = {Pending{"r1", "Tom"}};
  s.input_allowed = false;
  // Applied once for all systems: in the loop only the environment changes, so any difference in
  // look comes from its system field.
  model.apply(s);
  // The close and new-code buttons exist only on the revealed face.
  model.set_revealed(true);
  for (const platform::OsVersion system :
       {platform::OsVersion{13, 0, 0}, platform::kLinuxOsVersion, platform::OsVersion{26, 0, 0}}) {
    ViewEnv e = env();
    e.system = system;
    const ViewNode root = build_popover_view(model, e);
    for (const char* card : {"pending:r1", "accessibility", "pairing"}) {
      // The expected look comes from the same function that the tree should use, so this checks
      // that each card asks for it with the right system and radius; the values themselves have
      // their own tests.
      EXPECT_EQ(at(root, card).card, card_background(system, 18)) << system.major << " " << card;
    }
    struct Button {
      const char* path;
      // Empty for a button that takes no system style, as the new-code button does on each system
      // in the loop.
      std::optional<ButtonStyle> style;
    };
    for (const Button& b :
         {Button{"pending:r1/row/allow", action_button_style(system, true)},
          Button{"accessibility/open", action_button_style(system, true)},
          Button{"pending:r1/row/deny", action_button_style(system, false)},
          Button{"pairing/title/close", action_button_style(system, false)},
          Button{"phones/list/rows/phone:a/remove", action_button_style(system, false)},
          Button{"pairing/qr/expiry/new", std::nullopt}}) {
      EXPECT_EQ(at(root, b.path).style, b.style) << system.major << " " << b.path;
    }
  }
  // The show button exists only on the hidden face. rebuild() leaves the system field at its
  // default, so this also fixes that default as the Linux one.
  model.set_revealed(false);
  EXPECT_EQ(at(rebuild(), "pairing/show").style,
            action_button_style(platform::kLinuxOsVersion, true));
}

TEST_F(ViewTree, WithoutCallbackNothingIsSentAndNothingBreaks) {
  // Undoes what SetUp did. A press without a callback must simply return, for plain actions and
  // for switches alike.
  set_event_callback(nullptr);
  Snapshot s = base();
  s.devices = {phone("a", "Alpha", false, std::nullopt, 0)};
  ViewNode root = build(s);
  at(root, "links/quit").action();
  at(root, "header/switch").toggle(false);
  EXPECT_TRUE(g_events.empty());
}

}  // namespace
}  // namespace tavrinel::popover
