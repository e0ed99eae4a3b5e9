// The whole input chain on a real X server: commands' events go through the input thread, its
// main-thread hand-off and the X11 layers, and a second X client reads back what arrived.

// Google Test comes before Xlib, whose macros (None, Bool) would break its headers.
#include <gtest/gtest.h>
// clang-format off
#include <X11/Xlib.h>
#include <X11/XF86keysym.h>
#include <X11/XKBlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>
// clang-format on
#include <poll.h>

#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <thread>

#include "platform/events/x11_display.h"
#include "platform/events/x11_event_poster.h"
#include "platform/main_thread/main_thread.h"
#include "src/input_x11.h"
#include "src/utf8_text.h"
#include "testing/skip_unless_ci.h"
#include "tests/e2e/child_process.h"
#include "tests/e2e/harness_fixture.h"
#include "tests/e2e/temp_home.h"
#include "tests/e2e/xvfb.h"

namespace tavrinel {
namespace {

using std::chrono::seconds;

// What the reading client saw.
struct Seen {
  int type = 0;
  KeySym keysym = NoSymbol;
  unsigned state = 0;
  unsigned button = 0;
  int x = 0;
  int y = 0;
};

// A second client with a focused window over the whole screen that records key, button and
// motion events on a thread of its own, translating keys as they arrive.
class Reader {
 public:
  explicit Reader(const std::string& display) : display_(XOpenDisplay(display.c_str())) {
    if (display_ == nullptr) {
      return;
    }
    XSetWindowAttributes attributes{};
    attributes.override_redirect = True;
    attributes.event_mask = KeyPressMask | KeyReleaseMask | ButtonPressMask | ButtonReleaseMask |
                            PointerMotionMask | StructureNotifyMask;
    window_ =
        XCreateWindow(display_, DefaultRootWindow(display_), 0, 0, 1280, 800, 0, CopyFromParent,
                      InputOutput, CopyFromParent, CWOverrideRedirect | CWEventMask, &attributes);
    XMapRaised(display_, window_);
    XEvent event;
    do {
      XNextEvent(display_, &event);
    } while (event.type != MapNotify);
    XSetInputFocus(display_, window_, RevertToParent, CurrentTime);
    XSync(display_, False);
    thread_ = std::thread([this] { read_events(); });
  }

  ~Reader() {
    if (display_ == nullptr) {
      return;
    }
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    thread_.join();
    XCloseDisplay(display_);
  }

  bool ok() const { return display_ != nullptr; }

  void warp(int x, int y) {
    std::lock_guard lock(mutex_);
    XWarpPointer(display_, None, DefaultRootWindow(display_), 0, 0, 0, 0, x, y);
    XSync(display_, False);
  }

  // Locks the keyboard to layout group `group` (0 is the first).
  void lock_group(unsigned group) {
    std::lock_guard lock(mutex_);
    XkbLockGroup(display_, XkbUseCoreKbd, group);
    XSync(display_, False);
  }

  // Waits until `done` holds for what was seen (a safety limit ends the wait), then takes it.
  std::vector<Seen> take_when(const std::function<bool(const std::vector<Seen>&)>& done) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, seconds(20), [&] { return done(seen_); });
    std::vector<Seen> out;
    out.swap(seen_);
    return out;
  }

 private:
  void read_events() {
    const int fd = ConnectionNumber(display_);
    while (true) {
      {
        std::lock_guard lock(mutex_);
        if (stop_) {
          return;
        }
        while (XPending(display_) > 0) {
          XEvent event;
          XNextEvent(display_, &event);
          record(event);
        }
      }
      changed_.notify_all();
      pollfd wait{fd, POLLIN, 0};
      poll(&wait, 1, 20);
    }
  }

  void record(XEvent& event) {
    Seen seen;
    seen.type = event.type;
    switch (event.type) {
      case MappingNotify:
        XRefreshKeyboardMapping(&event.xmapping);
        return;
      case KeyPress:
      case KeyRelease: {
        char text[16];
        XLookupString(&event.xkey, text, sizeof text, &seen.keysym, nullptr);
        seen.state = event.xkey.state;
        break;
      }
      case ButtonPress:
      case ButtonRelease:
        seen.button = event.xbutton.button;
        seen.x = event.xbutton.x_root;
        seen.y = event.xbutton.y_root;
        break;
      case MotionNotify:
        seen.x = event.xmotion.x_root;
        seen.y = event.xmotion.y_root;
        break;
      default:
        return;
    }
    seen_.push_back(seen);
  }

  Display* display_;
  Window window_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Seen> seen_;
  bool stop_ = false;
};

// The text a key keysym types, for reading typed text back.
std::string text_of(KeySym keysym) {
  std::string out;
  if (keysym == XK_Return) {
    return "\n";
  }
  if (keysym == XK_Tab) {
    return "\t";
  }
  if (keysym >= 0x1000000) {
    append_utf8(out, static_cast<char32_t>(keysym - 0x1000000));
  } else if ((keysym >= 0x20 && keysym < 0x7f) || (keysym >= 0xa0 && keysym <= 0xff)) {
    append_utf8(out, static_cast<char32_t>(keysym));
  }
  return out;
}

std::size_t count_of(const std::vector<Seen>& seen, int type) {
  return static_cast<std::size_t>(
      std::count_if(seen.begin(), seen.end(), [type](const Seen& s) { return s.type == type; }));
}

class X11InputTest : public testing::Test {
 protected:
  virtual std::unique_ptr<test::Xvfb> start_server() { return test::Xvfb::start(); }

  void SetUp() override {
    server_ = start_server();
    if (!server_) {
      SKIP_UNLESS_CI("Xvfb could not be started");
    }
    reader_ = std::make_unique<Reader>(server_->display());
    ASSERT_TRUE(reader_->ok());

    loop_ = std::make_shared<platform::MainLoop>();
    main_ = std::thread([loop = loop_] { loop->run(); });
    Result<InputPlatform> platform = make_x11_input_platform(server_->display(), loop_);
    ASSERT_TRUE(platform) << platform.error().message;
    platform->report = [this](std::string_view line) {
      std::lock_guard lock(lines_mutex_);
      lines_.emplace_back(line);
      line_added_.notify_all();
    };
    auto [sender, receiver] = input_queue();
    sender_.emplace(std::move(sender));
    input_ = std::thread(run_input_thread, std::move(receiver), std::move(platform).value());
  }

  void TearDown() override {
    sender_.reset();
    if (input_.joinable()) {
      input_.join();
    }
    if (loop_) {
      loop_->quit();
      main_.join();
    }
    reader_.reset();
    server_.reset();
  }

  void send(InputEvent event) { ASSERT_TRUE(sender_->send(std::move(event))); }

  // Waits until at least `count` lines were reported (a safety limit ends the wait).
  std::vector<std::string> reported(std::size_t count) {
    std::unique_lock lock(lines_mutex_);
    line_added_.wait_for(lock, seconds(20), [&] { return lines_.size() >= count; });
    return lines_;
  }

  // The key presses and releases that reach the reader for `event`, up to the last release of
  // `last` (or the last of `releases` releases), as "+keysym" and "-keysym" names.
  std::vector<std::string> keys_for(InputEvent event, std::size_t releases) {
    send(std::move(event));
    const auto seen =
        reader_->take_when([&](const auto& s) { return count_of(s, KeyRelease) >= releases; });
    std::vector<std::string> keys;
    for (const Seen& s : seen) {
      if (s.type == KeyPress || s.type == KeyRelease) {
        const char* name = XKeysymToString(s.keysym);
        keys.push_back((s.type == KeyPress ? "+" : "-") + std::string(name ? name : "?"));
      }
    }
    return keys;
  }

  std::unique_ptr<test::Xvfb> server_;
  std::unique_ptr<Reader> reader_;
  std::shared_ptr<platform::MainLoop> loop_;
  std::thread main_;
  std::optional<InputQueueSender> sender_;
  std::thread input_;
  std::mutex lines_mutex_;
  std::condition_variable line_added_;
  std::vector<std::string> lines_;
};

TEST_F(X11InputTest, MovesClicksScrollsPressesKeysAndTypes) {
  using Kind = InputKey::Kind;

  reader_->warp(200, 300);
  reader_->take_when([](const auto& seen) { return count_of(seen, MotionNotify) > 0; });
  send({InputEvent::Move{30, 40}});
  auto seen = reader_->take_when([](const auto& s) { return count_of(s, MotionNotify) > 0; });
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back().x, 230);
  EXPECT_EQ(seen.back().y, 340);

  send({InputEvent::Click{MouseButton::Left}});
  seen = reader_->take_when([](const auto& s) { return count_of(s, ButtonRelease) > 0; });
  ASSERT_EQ(count_of(seen, ButtonPress), 1u);
  const auto press =
      std::find_if(seen.begin(), seen.end(), [](const Seen& s) { return s.type == ButtonPress; });
  EXPECT_EQ(press->button, 1u);
  EXPECT_EQ(press->x, 230);
  EXPECT_EQ(press->y, 340);

  // dy -1000 turns wheel 1 up by 1000 clicks of button 4, capped; dx 1 turns wheel 2 by one
  // click of button 7.
  send({InputEvent::Scroll{1, -1000}});
  seen = reader_->take_when([](const auto& s) {
    return std::any_of(s.begin(), s.end(),
                       [](const Seen& e) { return e.type == ButtonRelease && e.button == 7; });
  });
  std::map<unsigned, int> wheel_clicks;
  for (const Seen& s : seen) {
    if (s.type == ButtonPress) {
      ++wheel_clicks[s.button];
    }
  }
  EXPECT_EQ(wheel_clicks, (std::map<unsigned, int>{{4, platform::kMaxWheelClicks}, {7, 1}}));

  // "copy": Command held around c presses Control, through the main thread.
  send({InputEvent::Combo{{InputKey::named(Kind::Meta)}, InputKey::character(U'c')}});
  seen = reader_->take_when([](const auto& s) { return count_of(s, KeyRelease) >= 2; });
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0].keysym, static_cast<KeySym>(XK_Control_L));
  EXPECT_EQ(seen[1].type, KeyPress);
  EXPECT_EQ(seen[1].keysym, static_cast<KeySym>(XK_c));
  EXPECT_NE(seen[1].state & ControlMask, 0u) << "c arrives with Control held";
  EXPECT_EQ(seen[2].keysym, static_cast<KeySym>(XK_c));
  EXPECT_EQ(seen[3].keysym, static_cast<KeySym>(XK_Control_L));
  EXPECT_EQ(seen[3].type, KeyRelease);

  send({InputEvent::Key{InputKey::named(Kind::MediaPlayPause)}});
  send({InputEvent::Key{InputKey::named(Kind::VolumeUp)}});
  seen = reader_->take_when([](const auto& s) { return count_of(s, KeyRelease) >= 2; });
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0].type, KeyPress);
  EXPECT_EQ(seen[0].keysym, static_cast<KeySym>(XF86XK_AudioPlay));
  EXPECT_EQ(seen[1].type, KeyRelease);
  EXPECT_EQ(seen[2].keysym, static_cast<KeySym>(XF86XK_AudioRaiseVolume));

  const std::string text = "Gr\u00fc\u00dfe, \u0436 \u20ac\U0001F600!\tA\nok";
  send({InputEvent::Text{text}});
  std::string typed;
  reader_->take_when([&typed](const auto& s) {
    typed.clear();
    for (const Seen& e : s) {
      if (e.type == KeyPress) {
        typed += text_of(e.keysym);
      }
    }
    return typed.ends_with("ok");
  });
  EXPECT_EQ(typed, text);
}

TEST_F(X11InputTest, CommandShortcutsFollowTheDesktopsConventions) {
  using Kind = InputKey::Kind;
  const InputKey command = InputKey::named(Kind::Meta);
  const InputKey control = InputKey::named(Kind::Control);
  const InputKey shift = InputKey::named(Kind::Shift);
  const InputKey option = InputKey::named(Kind::Alt);
  struct Row {
    std::string name;
    InputEvent event;
    std::vector<std::string> keys;
  };
  const std::vector<Row> rows{
      {"paste",
       {InputEvent::Combo{{command}, InputKey::character(U'v')}},
       {"+Control_L", "+v", "-v", "-Control_L"}},
      {"redo",
       {InputEvent::Combo{{shift, command}, InputKey::character(U'z')}},
       {"+Shift_L", "+Control_L", "+Z", "-Z", "-Control_L", "-Shift_L"}},
      {"switch_app",
       {InputEvent::Combo{{command}, InputKey::named(Kind::Tab)}},
       {"+Alt_L", "+Tab", "-Tab", "-Alt_L"}},
      {"search",
       {InputEvent::Combo{{command}, InputKey::named(Kind::Space)}},
       {"+Super_L", "-Super_L"}},
      {"command alone", {InputEvent::Key{command}}, {"+Super_L", "-Super_L"}},
      {"fullscreen",
       {InputEvent::Combo{{control, command}, InputKey::character(U'f')}},
       {"+F11", "-F11"}},
      {"control and command",
       {InputEvent::Combo{{control}, command}},
       {"+Control_L", "+Super_L", "-Super_L", "-Control_L"}},
      {"option",
       {InputEvent::Combo{{option}, InputKey::character(U'e')}},
       {"+Alt_L", "+e", "-e", "-Alt_L"}},
      {"control",
       {InputEvent::Combo{{control}, InputKey::character(U'a')}},
       {"+Control_L", "+a", "-a", "-Control_L"}},
      {"shift alone", {InputEvent::Key{shift}}, {"+Shift_L", "-Shift_L"}},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(keys_for(row.event, row.keys.size() / 2), row.keys) << row.name;
  }
}

TEST_F(X11InputTest, KeypadCharactersArriveAsMainRowKeys) {
  // Num Lock is off: keypad keysyms would move the cursor instead of typing.
  const std::u32string characters = U"1234567890.=*+-/";
  const std::vector<std::string> keysyms{"1",        "2",    "3",     "4",    "5",      "6",
                                         "7",        "8",    "9",     "0",    "period", "equal",
                                         "asterisk", "plus", "minus", "slash"};
  for (std::size_t i = 0; i < characters.size(); ++i) {
    std::vector<std::string> expected{"+" + keysyms[i], "-" + keysyms[i]};
    if (keysyms[i] == "asterisk" || keysyms[i] == "plus") {
      expected = {"+Shift_L", "+" + keysyms[i], "-" + keysyms[i], "-Shift_L"};
    }
    EXPECT_EQ(keys_for({InputEvent::Key{InputKey::character(characters[i])}}, expected.size() / 2),
              expected);
  }
}

TEST_F(X11InputTest, KeysAndTextFollowTheActiveLayoutGroup) {
  using Kind = InputKey::Kind;
  const int status = std::system(("setxkbmap -display " + server_->display() + " us,ru").c_str());
  if (status != 0) {
    SKIP_UNLESS_CI("setxkbmap could not set a second layout");
  }
  reader_->lock_group(1);

  std::string typed;
  auto typed_is = [&typed](std::string_view end) {
    return [&typed, end](const std::vector<Seen>& seen) {
      typed.clear();
      for (const Seen& e : seen) {
        if (e.type == KeyPress) {
          typed += text_of(e.keysym);
        }
      }
      return typed.ends_with(end) && count_of(seen, KeyPress) == count_of(seen, KeyRelease);
    };
  };
  for (const char32_t c : std::u32string(U"hello")) {
    send({InputEvent::Key{InputKey::character(c)}});
  }
  reader_->take_when(typed_is("o"));
  EXPECT_EQ(typed, "hello");

  send({InputEvent::Text{"hi \u043f\u0440\u0438\u0432\u0435\u0442"}});
  reader_->take_when(typed_is("\u0442"));
  EXPECT_EQ(typed, "hi \u043f\u0440\u0438\u0432\u0435\u0442");

  // Shortcuts too: Command+C is Control+C, not Control with the Cyrillic letter on that key.
  EXPECT_EQ(
      keys_for({InputEvent::Combo{{InputKey::named(Kind::Meta)}, InputKey::character(U'c')}}, 2),
      (std::vector<std::string>{"+Control_L", "+c", "-c", "-Control_L"}));
}

// The server comes back on the display it had. Other tests' servers take the lowest free
// numbers, so this one lives far above them, where none takes its number while it is down.
class X11LostServerTest : public X11InputTest {
 protected:
  std::unique_ptr<test::Xvfb> start_server() override {
    for (int attempt = 0; attempt < 50; ++attempt) {
      const int number = 500 + static_cast<int>((::getpid() + attempt) % 400);
      if (auto server = test::Xvfb::start(":" + std::to_string(number))) {
        return server;
      }
    }
    return nullptr;
  }
};

TEST_F(X11LostServerTest, FailsInjectionAndTheInjectorReconnectsWhenItIsBack) {
  const std::string display = server_->display();
  reader_.reset();
  server_->crash();

  send({InputEvent::Move{5, 5}});
  send({InputEvent::Key{InputKey::character(U'x')}});
  const auto lines = reported(2);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "input error: Simulate(\"failed creating event to move the mouse\")");
  // Whether the press still went into the dead connection's buffer or already failed depends on
  // when Xlib notices the loss: the key fails at its press or at its release.
  EXPECT_THAT(lines[1], testing::AnyOf(
                            "input error: Simulate(\"failed creating event to press the key\")",
                            "input error: Simulate(\"failed creating event to release the key\")"));

  server_ = test::Xvfb::start(display);
  ASSERT_TRUE(server_) << "Xvfb could not start again on " << display;
  reader_ = std::make_unique<Reader>(display);
  ASSERT_TRUE(reader_->ok());
  EXPECT_EQ(keys_for({InputEvent::Key{InputKey::character(U'x')}}, 1),
            (std::vector<std::string>{"+x", "-x"}));
  reader_->warp(100, 100);
  reader_->take_when([](const auto& seen) { return count_of(seen, MotionNotify) > 0; });
  send({InputEvent::Move{7, 9}});
  const auto seen = reader_->take_when([](const auto& s) { return count_of(s, MotionNotify) > 0; });
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back().x, 107);
  EXPECT_EQ(seen.back().y, 109);
  EXPECT_EQ(reported(0).size(), 2u);
}

TEST(X11Display, AProtocolErrorFailsTheSyncWithoutEndingTheProcess) {
  const auto server = test::Xvfb::start();
  if (!server) {
    SKIP_UNLESS_CI("Xvfb could not be started");
  }
  Result<std::unique_ptr<platform::X11Display>> opened =
      platform::X11Display::open(server->display(), nullptr);
  ASSERT_TRUE(opened) << opened.error().message;
  platform::X11Display& display = **opened;
  ASSERT_TRUE(display.sync());
  XFreePixmap(display.get(), 0x1fffffff);  // no such pixmap: BadPixmap
  EXPECT_FALSE(display.sync());
  EXPECT_TRUE(display.sync()) << "the error belongs to the requests before the first sync";
  EXPECT_EQ(display.generation(), 1u);
}

// The harness types through a keycode it borrows and ends through _Exit, where no destructor
// runs: the keycode must still be given back to the server.
TEST(X11Harness, GivesBorrowedKeycodesBackWhenItQuits) {
  const auto server = test::Xvfb::start();
  if (!server) {
    SKIP_UNLESS_CI("Xvfb could not be started");
  }
  Display* display = XOpenDisplay(server->display().c_str());
  ASSERT_NE(display, nullptr);
  // U+0436 has no key on the US keymap: typing it borrows a spare keycode for its keysym.
  const KeySym zhe = 0x1000436;
  // Read from the server each time: Xlib's own copy of the keymap changes only with events.
  auto mapped = [display, zhe] {
    int min_code = 0;
    int max_code = 0;
    int per_code = 0;
    XDisplayKeycodes(display, &min_code, &max_code);
    KeySym* map = XGetKeyboardMapping(display, static_cast<KeyCode>(min_code),
                                      max_code - min_code + 1, &per_code);
    const bool found = std::find(map, map + (max_code - min_code + 1) * per_code, zhe) !=
                       map + (max_code - min_code + 1) * per_code;
    XFree(map);
    return found;
  };
  ASSERT_FALSE(mapped());

  test::TempHome home;
  test::Harness harness(
      {"/usr/bin/env", "DISPLAY=" + server->display(), test::harness_program(), "--port", "0",
       "--data", (home.path() / "data").string(), "--input", "x11"},
      home);
  ASSERT_TRUE(harness.wait_ready());
  auto phone = [&](std::vector<std::string> words) {
    std::vector<std::string> line = {test::test_phone_program(), "--port",
                                     std::to_string(harness.port()), "--phone",
                                     (home.path() / "phone.json").string()};
    line.insert(line.end(), words.begin(), words.end());
    auto started = test::ChildProcess::start(line, home.environment());
    EXPECT_TRUE(started.ok());
    return std::move(started.value());
  };
  auto pairing = phone({"pair", harness.code()});
  const auto request = harness.next_event("pair_request");
  ASSERT_TRUE(request.has_value());
  harness.command({{"cmd", "answer"}, {"id", (*request)["id"]}, {"allow", true}});
  while (pairing->read_line()) {
  }
  ASSERT_EQ(pairing->wait(), 0);

  auto session = phone({"session"});
  session->write_line(R"({"t":"text","s":"\u0436"})");
  session->write_line(R"({"t":"ping"})");
  for (auto line = session->read_line(); line && line->find("pong") == std::string::npos;
       line = session->read_line()) {
  }
  // The text is typed on the input thread after the session has answered: wait for the keymap.
  const auto borrowed =
      test::wait_until("a keycode borrowed for U+0436", {&harness.process()}, mapped);
  ASSERT_TRUE(borrowed) << "typing U+0436 borrows a keycode: " << borrowed.error().message;

  harness.command({{"cmd", "quit"}});
  EXPECT_EQ(harness.process().wait(), 0);
  EXPECT_FALSE(mapped()) << "the borrowed keycode is given back";
  session->close_stdin();
  session->wait();
  XCloseDisplay(display);
}

}  // namespace
}  // namespace tavrinel
