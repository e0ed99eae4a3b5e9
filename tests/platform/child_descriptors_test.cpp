// Every kind of child the helper starts gets standard input, output and error and nothing else,
// and every socket the helper opens is close-on-exec: a child that outlives the helper (a
// settings window above all) must not hold the listener, or the next helper cannot bind its port.
// The children are the real layers' (the settings tool, the script tool, a desktop application
// and a web address opened through GIO), each played by a program that reports its descriptors
// and its environment, started while the real listener runs with a phone connected and while a
// descriptor without close-on-exec is open, as a library may leave one. A socket is close-on-exec
// from the moment the kernel makes it: a child started by another thread in between would
// inherit it. Each child also gets the user's environment, without what the helper set for
// itself alone.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/accessibility/accessibility_platform.h"
#include "platform/applications/applications.h"
#include "platform/process/own_environment.h"
#include "platform/script_runner/script_runner.h"
#include "src/server.h"
#include "testing/session_context.h"
#include "testing/session_harness.h"
#include "testing/test_dirs.h"
#include "tests/pairing_test_dir.h"

namespace {

// The sockets the test process's own code was handed without close-on-exec, each at the moment
// the kernel made it: the linker sends this code's calls that make sockets through the wrappers
// below (see the test's link options).
std::mutex g_born_mutex;
std::vector<int> g_born_inheritable;

int note_born(int fd) {
  if (fd >= 0 && (::fcntl(fd, F_GETFD) & FD_CLOEXEC) == 0) {
    std::lock_guard lock(g_born_mutex);
    g_born_inheritable.push_back(fd);
  }
  return fd;
}

std::vector<int> born_inheritable() {
  std::lock_guard lock(g_born_mutex);
  return g_born_inheritable;
}

}  // namespace

extern "C" {
int __real_socket(int domain, int type, int protocol);
int __real_accept(int fd, sockaddr* address, socklen_t* length);
int __real_accept4(int fd, sockaddr* address, socklen_t* length, int flags);

int __wrap_socket(int domain, int type, int protocol) {
  return note_born(__real_socket(domain, type, protocol));
}
int __wrap_accept(int fd, sockaddr* address, socklen_t* length) {
  return note_born(__real_accept(fd, address, length));
}
int __wrap_accept4(int fd, sockaddr* address, socklen_t* length, int flags) {
  return note_born(__real_accept4(fd, address, length, flags));
}
}

namespace tavrinel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string read_file(const fs::path& path) {
  std::ifstream in(path);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

template <class Condition>
bool eventually(Condition condition) {
  const auto until = std::chrono::steady_clock::now() + test::kHangGuard;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > until) {
      return false;
    }
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// The process's descriptors that are sockets, and those of them without close-on-exec.
std::vector<int> sockets(bool only_inherited) {
  std::vector<int> found;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    const auto target = fs::read_symlink(entry.path(), error);
    if (error || !target.string().starts_with("socket:")) {
      continue;
    }
    const int fd = std::stoi(entry.path().filename().string());
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0 && (!only_inherited || (flags & FD_CLOEXEC) == 0)) {
      found.push_back(fd);
    }
  }
  return found;
}

void write_text(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

class ChildDescriptors : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each child is the reporting program under the name the layer starts.
    for (const char* name : kChildren) {
      fs::create_directories(bin_);
      fs::create_symlink(test::binary_dir() / "fd-report", bin_ / name);
    }
    fs::create_directories(reports_);
    ::setenv("TAVRINEL_FD_REPORT", reports_.c_str(), 1);
    const char* path = std::getenv("PATH");
    ::setenv("PATH", (bin_.string() + ":" + (path ? path : "/usr/bin:/bin")).c_str(), 1);
    ::unsetenv("DISPLAY");
    // The desktop entries GIO launches, and the default handler of https addresses.
    const fs::path data = std::getenv("XDG_DATA_HOME");
    const fs::path config = std::getenv("XDG_CONFIG_HOME");
    app_entry_ = data / "applications" / "app-stand-in.desktop";
    write_text(app_entry_, "[Desktop Entry]\nType=Application\nName=App stand-in\nExec=" +
                               (bin_ / "app-stand-in").string() + "\n");
    write_text(data / "applications" / "browser-stand-in.desktop",
               "[Desktop Entry]\nType=Application\nName=Browser stand-in\nExec=" +
                   (bin_ / "browser-stand-in").string() +
                   " %u\nMimeType=x-scheme-handler/https;\n");
    write_text(config / "mimeapps.list",
               "[Default Applications]\nx-scheme-handler/https=browser-stand-in.desktop\n");
  }

  // The helper's listener on a port of its own, with one phone connected.
  void listen_with_a_phone() {
    auto wired = test::wire_session_context(harness_.runtime.blocking(),
                                            {.app_state = harness_.state,
                                             .app = harness_.app,
                                             .port = 0,
                                             .apps = harness_.catalogue,
                                             .volume = harness_.volume,
                                             .media_refresh = harness_.media_refresh,
                                             .clock = harness_.clock});
    const auto ctx = wired.ctx;
    auto [port_sender, port_receiver] = rt::oneshot<std::uint16_t>();
    auto sender = std::make_shared<rt::OneshotSender<std::uint16_t>>(std::move(port_sender));
    const std::size_t before = sockets(false).size();
    harness_.runtime.spawn(run_listener(
        ctx, ListenerOptions{
                 .limits = {}, .accept_pause = 100ms, .on_listening = [sender](std::uint16_t port) {
                   sender->send(port);
                 }}));
    auto [status, port] = port_receiver.receive_blocking(test::kHangGuard);
    ASSERT_EQ(status, rt::OneshotStatus::Value);

    phone_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(*port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(phone_, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    // The listener, the phone's end and the helper's accepted end.
    ASSERT_TRUE(eventually([&] { return sockets(false).size() >= before + 3; }));
  }

  void TearDown() override {
    if (phone_ >= 0) {
      ::close(phone_);
    }
  }

  // Starts every kind of child in turn, each as the real layer starts it, and waits for each
  // one's report.
  void start_every_child() {
    auto settings = platform::make_x11_accessibility_platform();
    auto script_tool = platform::make_tool_script_runner((bin_ / "script-tool").string());
    auto opener = platform::make_gio_opener();
    struct Child {
      const char* name;
      std::function<void()> start;
    };
    const Child children[] = {
        {"gnome-control-center",
         [&] {
           settings->open_settings(
               "x-apple.systempreferences:com.apple.preference.security?Privacy_Accessibility");
         }},
        {"script-tool", [&] { EXPECT_EQ(script_tool->run("return 1"), ""); }},
        {"app-stand-in", [&] { EXPECT_TRUE(opener->open_application(app_entry_.string())); }},
        {"browser-stand-in",
         [&] { EXPECT_TRUE(opener->open_address("https://tavrinel.example/pair")); }},
    };
    for (const Child& child : children) {
      child.start();
      ASSERT_TRUE(eventually([&] { return fs::exists(reports_ / child.name); }))
          << child.name << " did not start";
    }
  }

  static constexpr const char* kChildren[] = {"gnome-control-center", "script-tool", "app-stand-in",
                                              "browser-stand-in"};

  testing::TestDir dir_;
  fs::path bin_ = dir_.path() / "bin";
  fs::path reports_ = dir_.path() / "reports";
  fs::path app_entry_;
  test::SessionHarness harness_;
  int phone_ = -1;
};

TEST_F(ChildDescriptors, EveryChildGetsOnlyItsStandardStreams) {
  listen_with_a_phone();
  EXPECT_THAT(born_inheritable(), ::testing::IsEmpty()) << "sockets made without close-on-exec";
  EXPECT_THAT(sockets(true), ::testing::IsEmpty()) << "sockets a child would inherit";
  // A descriptor left without close-on-exec, as a library may leave one.
  const int stray = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(stray, 0);
  start_every_child();
  for (const char* name : kChildren) {
    EXPECT_EQ(read_file(reports_ / name), "0 1 2") << name;
  }
  ::close(stray);
}

// What the helper set for itself alone (how GTK draws the panel) reaches no child: a variable the
// user had set comes with the user's value, one the user had not set is not there, and the rest
// of the environment comes as it is.
TEST_F(ChildDescriptors, EveryChildGetsTheUsersEnvironment) {
  ::setenv("TAVRINEL_USER_SETTING", "the user's", 1);
  ::unsetenv("TAVRINEL_OWN_SETTING");
  platform::set_for_helper_only("TAVRINEL_USER_SETTING", "the helper's");
  platform::set_for_helper_only("TAVRINEL_OWN_SETTING", "the helper's");
  ASSERT_STREQ(std::getenv("TAVRINEL_OWN_SETTING"), "the helper's");
  start_every_child();
  for (const char* name : kChildren) {
    const std::string environment =
        "\n" + read_file(reports_ / (std::string(name) + ".environment"));
    EXPECT_THAT(environment, ::testing::HasSubstr("\nTAVRINEL_USER_SETTING=the user's\n")) << name;
    EXPECT_THAT(environment, ::testing::Not(::testing::HasSubstr("TAVRINEL_OWN_SETTING"))) << name;
    EXPECT_THAT(environment, ::testing::HasSubstr("\nTAVRINEL_FD_REPORT=" + reports_.string()))
        << name;
  }
}

}  // namespace
}  // namespace tavrinel
