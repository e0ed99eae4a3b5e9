// The whole input chain on a real X server: commands' events go through the input thread, its
// main-thread hand-off and the X11 layers, and a second X client reads back what arrived.

// Google Test comes before Xlib, whose macros (None, Bool) would break its headers.
#include <gtest/gtest.h>
// clang-format off
#include <X11/Xlib.h>
#include <X11/XF86keysym.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>
// clang-format on
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <thread>

#include "platform/events/x11_event_poster.h"
#include "platform/main_thread/main_thread.h"
#include "src/input_x11.h"
#include "src/utf8_text.h"

extern char** environ;

namespace tavrinel {
namespace {

using std::chrono::seconds;

// A private X server: `Xvfb -displayfd` picks a free display and reports it once it is ready.
class Xvfb {
 public:
  static std::unique_ptr<Xvfb> start() {
    int ready[2];
    if (pipe(ready) != 0) {
      return nullptr;
    }
    fcntl(ready[0], F_SETFD, FD_CLOEXEC);
    const std::string fd = std::to_string(ready[1]);
    std::vector<std::string> args{"Xvfb", "-displayfd", fd,  "-noreset",   "-nolisten",
                                  "tcp",  "-screen",    "0", "1280x800x24"};
    std::vector<char*> argv;
    for (std::string& arg : args) {
      argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int spawned = posix_spawnp(&pid, "Xvfb", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(ready[1]);
    if (spawned != 0) {
      close(ready[0]);
      return nullptr;
    }
    auto server = std::unique_ptr<Xvfb>(new Xvfb(pid));
    std::string number;
    pollfd wait{ready[0], POLLIN, 0};
    char c = 0;
    // A generous limit for a loaded machine; the server is ready when it writes its number.
    while (poll(&wait, 1, 30000) == 1 && read(ready[0], &c, 1) == 1 && c != '\n') {
      number.push_back(c);
    }
    close(ready[0]);
    if (number.empty()) {
      return nullptr;
    }
    server->display_ = ":" + number;
    return server;
  }

  ~Xvfb() {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }

  const std::string& display() const { return display_; }

 private:
  explicit Xvfb(pid_t pid) : pid_(pid) {}
  pid_t pid_;
  std::string display_;
};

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
  void SetUp() override {
    server_ = Xvfb::start();
    if (!server_) {
      if (std::getenv("CI") != nullptr) {
        FAIL() << "Xvfb could not be started";
      }
      GTEST_SKIP() << "no X server can be started here";
    }
    reader_ = std::make_unique<Reader>(server_->display());
    ASSERT_TRUE(reader_->ok());

    loop_ = std::make_shared<platform::MainLoop>();
    main_ = std::thread([loop = loop_] { loop->run(); });
    Result<InputPlatform> platform = make_x11_input_platform(server_->display(), loop_);
    ASSERT_TRUE(platform) << platform.error().message;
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

  std::unique_ptr<Xvfb> server_;
  std::unique_ptr<Reader> reader_;
  std::shared_ptr<platform::MainLoop> loop_;
  std::thread main_;
  std::optional<InputQueueSender> sender_;
  std::thread input_;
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

  // "copy": the command key (Super here) held around c, through the main thread.
  send({InputEvent::Combo{{InputKey::named(Kind::Meta)}, InputKey::character(U'c')}});
  seen = reader_->take_when([](const auto& s) { return count_of(s, KeyRelease) >= 2; });
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0].keysym, static_cast<KeySym>(XK_Super_L));
  EXPECT_EQ(seen[1].type, KeyPress);
  EXPECT_EQ(seen[1].keysym, static_cast<KeySym>(XK_c));
  EXPECT_NE(seen[1].state & Mod4Mask, 0u) << "c arrives with Super held";
  EXPECT_EQ(seen[2].keysym, static_cast<KeySym>(XK_c));
  EXPECT_EQ(seen[3].keysym, static_cast<KeySym>(XK_Super_L));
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

}  // namespace
}  // namespace tavrinel
