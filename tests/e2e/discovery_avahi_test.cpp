// DNS-SD for real: a private system bus and avahi-daemon inside a network namespace that has only
// its loopback, the advertisement started by a program that stands for the helper, and
// avahi-browse resolving what it offers.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>

#include "testing/test_dirs.h"
#include "tests/e2e/child_process.h"
#include "tests/e2e/net_namespace.h"
#include "tests/e2e/network_namespace.h"
#include "tests/e2e/temp_home.h"

namespace tavrinel::test {
namespace {

using namespace std::chrono_literals;

std::string probe_program() {
  return (test::binary_dir() / "dns-sd-probe").string();
}
// Łukasz's "Test" Mac: non-ASCII, an apostrophe, quotation marks and spaces.
const std::string kComputerName = "\xC5\x81ukasz's \"Test\" Mac";
const std::string kHostName = "-ukasz-s--Test--Mac-tavrinel.local";
// How long the daemon may take to probe, announce, withdraw or follow an address on a loaded
// machine: a guard against a hanging test, not a measure of speed.
constexpr auto kDaemonPatience = 60s;

// avahi-browse writes each byte of a name other than a letter, digit, "-" or "_" as "\DDD".
std::string unescape(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 3 < text.size() &&
        std::isdigit(static_cast<unsigned char>(text[i + 1]))) {
      out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 3))));
      i += 3;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::vector<std::string> split(const std::string& line) {
  std::vector<std::string> fields;
  std::size_t start = 0;
  while (true) {
    const auto end = line.find(';', start);
    fields.push_back(line.substr(start, end - start));
    if (end == std::string::npos) {
      return fields;
    }
    start = end + 1;
  }
}

bool tool_missing(const char* path, std::string& reason) {
  if (std::filesystem::exists(path)) {
    return false;
  }
  reason = std::string(path) + " is missing";
  return true;
}

// Runs a command line inside one network namespace.
using Inside = std::function<std::vector<std::string>(const std::vector<std::string>&)>;

// One machine of the test: a system bus of its own and, when asked, avahi-daemon, both inside
// one network namespace, with the helper's stand-in and avah-browse run there too.
class AvahiMachine {
 public:
  AvahiMachine(Inside inside, std::filesystem::path folder, std::string interfaces)
      : inside_(std::move(inside)), folder_(std::move(folder)), interfaces_(std::move(interfaces)) {
    std::filesystem::create_directories(folder_);
  }

  // A system bus of the machine's own.
  void start_bus() {
    const auto socket = folder_ / "system_bus_socket";
    const auto config = folder_ / "bus.conf";
    std::ofstream(config)
        << R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=)"
        << socket.string() << R"(</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*"/>
    <allow receive_sender="*"/>
  </policy>
</busconfig>
)";
    auto bus = ChildProcess::start(inside_(
        {"dbus-daemon", "--config-file=" + config.string(), "--nofork", "--print-address"}));
    ASSERT_TRUE(bus.ok()) << bus.error().message;
    bus_ = std::move(bus.value());
    bus_->set_name("dbus-daemon");
    const auto address = next_line(*bus_);
    ASSERT_TRUE(address) << "the bus did not start: " << address.error().message;
    environment_ = {"DBUS_SYSTEM_BUS_ADDRESS=unix:path=" + socket.string()};
  }

  // avahi-daemon on the given interfaces only. It keeps its pid file and socket in
  // /run/avahi-daemon, so it gets a /run of its own: several daemons (and a system one) never
  // meet there.
  void start_avahi() {
    const auto config = folder_ / "avahi-daemon.conf";
    std::ofstream(config) << "[server]\nhost-name=tvt" << ::getpid() << folder_.filename().string()
                          << "\nuse-ipv4=yes\nuse-ipv6=yes\n"
                          << (interfaces_.empty() ? "" : "allow-interfaces=" + interfaces_ + "\n")
                          << "enable-dbus=yes\nratelimit-interval-usec=0\n"
                             "[wide-area]\nenable-wide-area=no\n"
                             "[publish]\npublish-hinfo=no\npublish-workstation=no\n";
    auto avahi = ChildProcess::start(
        inside_({"unshare", "--mount", "--propagation", "private", "sh", "-c",
                 "mount -t tmpfs tmpfs /run && mkdir /run/avahi-daemon && exec avahi-daemon "
                 "-f \"$0\" --no-drop-root --no-chroot --no-rlimits",
                 config.string()}),
        environment_);
    ASSERT_TRUE(avahi.ok()) << avahi.error().message;
    avahi_ = std::move(avahi.value());
    avahi_->set_name("avahi-daemon");
    ASSERT_TRUE(avahi_->read_error_line([](std::string_view line) {
      return line.starts_with("Server startup complete");
    })) << "avahi-daemon did not start";
  }

  // Ends the daemon, as a restart or an upgrade of the package does.
  void stop_avahi() { avahi_.reset(); }

  // Freezes the daemon (SIGSTOP) or lets it go on (SIGCONT): a daemon that stalls keeps its name
  // and its socket, and every call to it waits. The started program becomes the daemon itself.
  void signal_avahi(int number) {
    std::ifstream comm("/proc/" + std::to_string(avahi_->pid()) + "/comm");
    std::string name;
    std::getline(comm, name);
    ASSERT_EQ(name, "avahi-daemon");
    avahi_->signal(number);
  }

  // The helper's stand-in, advertising `address` as its start-up address.
  std::unique_ptr<ChildProcess> start_probe(const std::string& address) {
    auto probe = ChildProcess::start(
        inside_({probe_program(), "--name", kComputerName, "--address", address}), environment_);
    EXPECT_TRUE(probe.ok());
    return probe ? std::move(probe.value()) : nullptr;
  }

  // One `avahi-browse -rpt _tavrinel._tcp`: every line it printed, split at ";".
  std::vector<std::vector<std::string>> browse() {
    auto browser =
        ChildProcess::start(inside_({"avahi-browse", "-rpt", "_tavrinel._tcp"}), environment_);
    EXPECT_TRUE(browser.ok());
    std::vector<std::vector<std::string>> lines;
    while (auto line = (*browser)->read_line()) {
      lines.push_back(split(*line));
    }
    EXPECT_TRUE((*browser)->wait());
    return lines;
  }

  // The resolved lines ("=") of an instance, browsing again while the daemon still probes or
  // announces, within a limit a loaded machine meets.
  std::vector<std::vector<std::string>> resolved(bool expect_some,
                                                 const std::string& instance = kComputerName) {
    std::vector<std::vector<std::string>> found;
    const auto settled = wait_until(
        expect_some ? "the instance to resolve" : "the instance to go", programs(),
        [&] {
          found.clear();
          for (auto& fields : browse()) {
            if (fields.size() >= 10 && fields[0] == "=" && unescape(fields[3]) == instance) {
              found.push_back(fields);
            }
          }
          return found.empty() != expect_some;
        },
        kDaemonPatience);
    if (!settled) {
      ADD_FAILURE() << settled.error().message;
    }
    return found;
  }

  // The daemons of this machine that its waits depend on.
  Programs programs() const { return {bus_.get(), avahi_.get()}; }

  void use_environment(std::vector<std::string> environment) {
    environment_ = std::move(environment);
  }

 private:
  Inside inside_;
  std::filesystem::path folder_;
  std::string interfaces_;
  std::vector<std::string> environment_;
  std::unique_ptr<ChildProcess> bus_;
  std::unique_ptr<ChildProcess> avahi_;
};

bool tools_ready() {
  std::string reason;
  if (::geteuid() != 0) {
    reason = "network namespaces need root";
  }
  for (const char* tool : {"/usr/sbin/avahi-daemon", "/usr/bin/avahi-browse",
                           "/usr/bin/dbus-daemon", "/usr/bin/unshare"}) {
    tool_missing(tool, reason);
  }
  if (!reason.empty()) {
    if (std::getenv("CI") != nullptr) {
      ADD_FAILURE() << reason;
    } else {
      std::cerr << "skipped: " << reason << "\n";
    }
    return false;
  }
  return true;
}

// One machine with only its loopback.
class AvahiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!tools_ready()) {
      GTEST_SKIP();
    }
    auto made = NetworkNamespace::create();
    ASSERT_TRUE(made.ok()) << made.error().message;
    ns_ = std::move(made.value());
    machine_ = std::make_unique<AvahiMachine>(
        [this](const std::vector<std::string>& argv) { return ns_->inside(argv); },
        home_.path() / "machine", "lo");
  }

  TempHome home_;
  std::unique_ptr<NetworkNamespace> ns_;
  std::unique_ptr<AvahiMachine> machine_;
};

TEST_F(AvahiTest, AdvertisedWithdrawnAndBack) {
  machine_->start_bus();
  machine_->start_avahi();
  auto probe = machine_->start_probe("127.0.0.1");
  ASSERT_NE(probe, nullptr);
  ASSERT_EQ(probe->read_line(), "advertised");

  const auto check = [](const std::vector<std::vector<std::string>>& lines) {
    ASSERT_FALSE(lines.empty());
    for (const auto& f : lines) {
      EXPECT_EQ(f[1], "lo");
      EXPECT_EQ(f[4], "_tavrinel._tcp");
      EXPECT_EQ(f[5], "local");
      EXPECT_EQ(f[6], kHostName);
      // The start-up address was loopback: only the interface's own addresses answer.
      EXPECT_THAT(f[7], ::testing::AnyOf("127.0.0.1", "::1"));
      EXPECT_EQ(f[8], "47821");
      EXPECT_THAT(f[9], ::testing::AnyOf(R"("v=1" "os=macos")", R"("os=macos" "v=1")"));
    }
  };
  check(machine_->resolved(true));

  ASSERT_TRUE(probe->write_line("off"));
  ASSERT_EQ(probe->read_line(), "ok");
  EXPECT_TRUE(machine_->resolved(false).empty()) << "still advertised with Wi-Fi off";

  ASSERT_TRUE(probe->write_line("on"));
  ASSERT_EQ(probe->read_line(), "ok");
  check(machine_->resolved(true));

  probe->close_stdin();
  EXPECT_EQ(probe->wait(), 0);
  EXPECT_EQ(probe->error_lines(), std::vector<std::string>{});
}

// The daemon goes away and comes back: the record is offered again without the helper doing
// anything, and the helper says nothing.
TEST_F(AvahiTest, DaemonRestartOffersTheRecordAgain) {
  machine_->start_bus();
  machine_->start_avahi();
  auto probe = machine_->start_probe("127.0.0.1");
  ASSERT_NE(probe, nullptr);
  ASSERT_EQ(probe->read_line(), "advertised");
  ASSERT_FALSE(machine_->resolved(true).empty());

  machine_->stop_avahi();
  machine_->start_avahi();
  EXPECT_FALSE(machine_->resolved(true).empty()) << "not offered again after the restart";

  // The switch still reaches the new daemon.
  ASSERT_TRUE(probe->write_line("off"));
  ASSERT_EQ(probe->read_line(), "ok");
  EXPECT_TRUE(machine_->resolved(false).empty());
  probe->close_stdin();
  EXPECT_EQ(probe->wait(), 0);
  EXPECT_EQ(probe->error_lines(), std::vector<std::string>{});
}

// The interface addresses change while the record is offered: the host's address records
// follow them.
TEST_F(AvahiTest, HostAddressesFollowTheInterfaces) {
  machine_->start_bus();
  machine_->start_avahi();
  auto probe = machine_->start_probe("127.0.0.1");
  ASSERT_NE(probe, nullptr);
  ASSERT_EQ(probe->read_line(), "advertised");
  const auto ipv4 = [&] {
    std::vector<std::string> addresses;
    for (const auto& f : machine_->resolved(true)) {
      if (f[2] == "IPv4") {
        addresses.push_back(f[7]);
      }
    }
    return addresses;
  };
  EXPECT_EQ(ipv4(), std::vector<std::string>{"127.0.0.1"});

  ASSERT_TRUE(ns_->ip({"addr", "add", "10.99.0.1/8", "dev", "lo"}).ok());
  ASSERT_TRUE(ns_->ip({"addr", "del", "127.0.0.1/8", "dev", "lo"}).ok());
  std::vector<std::string> now;
  const auto followed = wait_until(
      "the address records to follow the interface", machine_->programs(),
      [&] { return (now = ipv4()) == std::vector<std::string>{"10.99.0.1"}; }, kDaemonPatience);
  EXPECT_TRUE(followed) << followed.error().message << "; the records say "
                        << ::testing::PrintToString(now);
}

// The bound on a switch that does not return: a frozen daemon holds each of Avahi's calls for
// its 25 s D-Bus limit, and a switch that waited for one would miss this. Well under that limit
// and far over the few seconds a loaded machine takes to start the probe and answer.
constexpr auto kSwitchHang = 15s;

// While the daemon is frozen, the switch only passes the request on and returns; the record
// follows the switch once the daemon goes on.
TEST_F(AvahiTest, TheSwitchNeverWaitsForAStalledDaemon) {
  machine_->start_bus();
  machine_->start_avahi();
  auto probe = machine_->start_probe("127.0.0.1");
  ASSERT_NE(probe, nullptr);
  ASSERT_EQ(probe->read_line(), "advertised");
  ASSERT_FALSE(machine_->resolved(true).empty());

  for (const bool on : {false, true}) {
    machine_->signal_avahi(SIGSTOP);
    // Both ways, and twice, so that the second request queues behind a call that waits.
    for (const char* word : {on ? "off" : "on", on ? "on" : "off"}) {
      ASSERT_TRUE(probe->write_line(word));
      ASSERT_EQ(probe->read_line(kSwitchHang), "ok") << "\"" << word << "\" waited for the daemon";
    }
    machine_->signal_avahi(SIGCONT);
    EXPECT_EQ(machine_->resolved(on).empty(), !on) << (on ? "not offered" : "still offered");
  }
  probe->close_stdin();
  EXPECT_EQ(probe->wait(), 0);
  EXPECT_EQ(probe->error_lines(), std::vector<std::string>{});
}

// A helper that starts while the daemon is frozen goes on after a short wait, and its record is
// offered once the daemon goes on.
TEST_F(AvahiTest, StartUpDoesNotWaitForAStalledDaemon) {
  machine_->start_bus();
  machine_->start_avahi();
  machine_->signal_avahi(SIGSTOP);
  auto probe = machine_->start_probe("127.0.0.1");
  ASSERT_NE(probe, nullptr);
  EXPECT_EQ(probe->read_line(kSwitchHang), "advertised");
  ASSERT_TRUE(probe->write_line("on"));
  EXPECT_EQ(probe->read_line(kSwitchHang), "ok");
  machine_->signal_avahi(SIGCONT);
  EXPECT_FALSE(machine_->resolved(true).empty()) << "not offered once the daemon went on";
  probe->close_stdin();
  EXPECT_EQ(probe->wait(), 0);
  EXPECT_EQ(probe->error_lines(), std::vector<std::string>{});
}

TEST_F(AvahiTest, WithoutTheDaemonOneLineAndTheHelperGoesOn) {
  machine_->start_bus();
  auto probe = machine_->start_probe("127.0.0.1");
  ASSERT_NE(probe, nullptr);
  ASSERT_EQ(probe->read_line(), "unadvertised");
  EXPECT_EQ(probe->read_error_line([](std::string_view) { return true; }),
            "network discovery unavailable: Daemon not running");
  // The switch still works, and nothing more is said.
  ASSERT_TRUE(probe->write_line("off"));
  EXPECT_EQ(probe->read_line(), "ok");
  ASSERT_TRUE(probe->write_line("on"));
  EXPECT_EQ(probe->read_line(), "ok");
  probe->close_stdin();
  EXPECT_EQ(probe->wait(), 0);
  EXPECT_EQ(probe->error_lines().size(), 1u);
}

TEST_F(AvahiTest, WithoutASystemBusOneLine) {
  machine_->use_environment(
      {"DBUS_SYSTEM_BUS_ADDRESS=unix:path=" + (home_.path() / "no-bus").string()});
  auto probe = machine_->start_probe("127.0.0.1");
  ASSERT_NE(probe, nullptr);
  ASSERT_EQ(probe->read_line(), "unadvertised");
  const auto line = probe->read_error_line([](std::string_view) { return true; });
  ASSERT_TRUE(line);
  EXPECT_THAT(*line, ::testing::StartsWith("network discovery unavailable: "));
  probe->close_stdin();
  EXPECT_EQ(probe->wait(), 0);
}

// Two machines on one link, each with its own daemon, and a helper on each with the same
// computer name: the second to come finds the first's names taken on the network and takes
// Avahi's alternatives for its host and its instance; both stay advertised.
TEST(AvahiCollision, TheSecondHelperTakesTheAlternativeNames) {
  if (!tools_ready()) {
    GTEST_SKIP();
  }
  const LinkAddresses link[] = {{"10.77.0.1", "10.77.0.2"}};
  auto pair = NamespacePair::create(link);
  ASSERT_TRUE(pair.ok()) << pair.error().message;
  const auto& namespaces = *pair.value();
  TempHome home;
  // Each daemon uses every interface of its namespace: its loopback and its end of the link.
  AvahiMachine first([&](const auto& argv) { return namespaces.in_server(argv); },
                     home.path() / "first", "");
  AvahiMachine second([&](const auto& argv) { return namespaces.in_client(argv); },
                      home.path() / "second", "");
  for (auto* machine : {&first, &second}) {
    machine->start_bus();
    machine->start_avahi();
  }

  auto first_probe = first.start_probe("10.77.0.1");
  ASSERT_NE(first_probe, nullptr);
  ASSERT_EQ(first_probe->read_line(), "advertised");
  ASSERT_FALSE(second.resolved(true).empty()) << "the first helper is not seen on the link";

  auto second_probe = second.start_probe("10.77.0.2");
  ASSERT_NE(second_probe, nullptr);
  ASSERT_EQ(second_probe->read_line(), "advertised");

  // Seen from the first machine, on the link, over IPv4.
  const auto on_link = [](const std::vector<std::vector<std::string>>& lines) {
    std::vector<std::string> hosts;
    for (const auto& f : lines) {
      if (f[1] != "lo" && f[2] == "IPv4") {
        EXPECT_EQ(f[8], "47821");
        hosts.push_back(f[6] + " " + f[7]);
      }
    }
    return hosts;
  };
  const std::string renamed_host = kHostName.substr(0, kHostName.size() - 6) + "-2.local";
  EXPECT_EQ(on_link(first.resolved(true, kComputerName)),
            std::vector<std::string>{kHostName + " 10.77.0.1"});
  EXPECT_EQ(on_link(first.resolved(true, kComputerName + " #2")),
            std::vector<std::string>{renamed_host + " 10.77.0.2"});
}

}  // namespace
}  // namespace tavrinel::test
