// Applications over the real phone link: the harness (with the desktop's catalogue, opener and
// icons) and the test phone as programs on loopback. The desktop entries, the default browser
// and the icon folders are fixtures in the test's own home folder; the XDG data folders point
// only there, and the harness reaches no sound server or session bus of the user's.

#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "tests/e2e/child_process.h"
#include "tests/e2e/harness_fixture.h"
#include "tests/e2e/temp_home.h"

namespace tavrinel::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

void write_file(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

class AppsOverThePhoneLink : public ::testing::Test {
 protected:
  void SetUp() override {
    const fs::path writer = home_.path() / "writer.sh";
    write_file(writer, "#!/bin/sh\nname=$1\nshift\nfor a; do printf '%s\\n' \"$a\"; done > \"" +
                           out("").string() + "$name.tmp\" && mv \"" + out("").string() +
                           "$name.tmp\" \"" + out("").string() + "$name\"\n");
    ::chmod(writer.c_str(), 0755);
    const fs::path applications = home_.path() / ".local" / "share" / "applications";
    write_file(applications / "writer.desktop",
               "[Desktop Entry]\nType=Application\nName=Writer App\nExec=" + writer.string() +
                   " opened\n");
    write_file(applications / "browser.desktop",
               "[Desktop Entry]\nType=Application\nName=Browser\nNoDisplay=true\n"
               "MimeType=x-scheme-handler/https;\nExec=" +
                   writer.string() + " url %u\n");
    write_file(home_.path() / ".config" / "mimeapps.list",
               "[Default Applications]\nx-scheme-handler/https=browser.desktop\n");
    ::setenv("XDG_DATA_DIRS", (home_.path() / "system").c_str(), 1);
    // No sound server and no session bus of the user's: now playing finds nothing.
    fs::create_directories(home_.path() / "run");
    ::chmod((home_.path() / "run").c_str(), 0700);
    ::setenv("XDG_RUNTIME_DIR", (home_.path() / "run").c_str(), 1);
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    ::unsetenv("PULSE_SERVER");
    ::unsetenv("DISPLAY");

    harness_ = std::make_unique<Harness>(
        std::vector<std::string>{harness_program(), "--port", "0", "--data",
                                 (home_.path() / "data").string(), "--name", "Studio Mac"},
        home_);
    ASSERT_TRUE(harness_->wait_ready());
  }

  void TearDown() override {
    harness_->command({{"cmd", "quit"}});
    EXPECT_EQ(harness_->process().wait(), 0);
  }

  fs::path out(const std::string& name) const { return home_.path() / ("out-" + name); }

  std::unique_ptr<ChildProcess> phone(std::vector<std::string> words) {
    std::vector<std::string> line = {test_phone_program(), "--port",
                                     std::to_string(harness_->port()), "--phone",
                                     (home_.path() / "phone.json").string()};
    line.insert(line.end(), words.begin(), words.end());
    auto started = ChildProcess::start(line, home_.environment());
    EXPECT_TRUE(started.ok());
    return std::move(started.value());
  }

  // The next message of this type the phone printed.
  static std::optional<json> next(ChildProcess& phone, const std::string& type) {
    while (auto line = phone.read_line()) {
      const json message = parse_line(*line);
      if (message.is_object() && message.value("t", "") == type) {
        return message;
      }
    }
    return std::nullopt;
  }

  // The lines of the file the fake application `name` wrote when the harness started it.
  std::optional<std::vector<std::string>> started(const std::string& name) const {
    const auto written = wait_until("the application " + name + " to start", {&harness_->process()},
                                    [&] { return fs::exists(out(name)); });
    if (!written) {
      ADD_FAILURE() << written.error().message;
      return std::nullopt;
    }
    std::ifstream file(out(name));
    std::vector<std::string> lines;
    for (std::string line; std::getline(file, line);) {
      lines.push_back(line);
    }
    return lines;
  }

  TempHome home_;
  std::unique_ptr<Harness> harness_;
};

TEST_F(AppsOverThePhoneLink, ListOpenIconAndUrl) {
  auto pairing = phone({"pair", harness_->code()});
  const auto request = harness_->next_event("pair_request");
  ASSERT_TRUE(request);
  harness_->command({{"cmd", "answer"}, {"id", (*request)["id"]}, {"allow", true}});
  ASSERT_EQ(pairing->wait(), 0);

  auto session = phone({"session"});
  session->write_line(R"({"t":"apps"})");
  const auto apps = next(*session, "apps");
  ASSERT_TRUE(apps);
  EXPECT_EQ((*apps)["enabled"], true);
  ASSERT_EQ((*apps)["list"].size(), 1u);
  EXPECT_EQ((*apps)["list"][0]["n"], "Writer App");
  const std::string id = (*apps)["list"][0]["id"];

  session->write_line(json{{"t", "icon"}, {"id", id}}.dump());
  const auto icon = next(*session, "icon");
  ASSERT_TRUE(icon);
  ASSERT_TRUE((*icon)["png"].is_string());
  EXPECT_TRUE(std::string((*icon)["png"]).starts_with("iVBORw0KGgo"));  // a PNG signature

  session->write_line(json{{"t", "open"}, {"id", id}}.dump());
  const auto opened = next(*session, "opened");
  ASSERT_TRUE(opened);
  EXPECT_EQ((*opened)["ok"], true);
  EXPECT_EQ(started("opened"), std::vector<std::string>{});

  // The next open job must come at least 800 ms after the last one.
  std::this_thread::sleep_for(1s);
  session->write_line(R"({"t":"url","u":"https://Example.com/a b"})");
  const auto url = next(*session, "opened");
  ASSERT_TRUE(url);
  EXPECT_EQ((*url)["ok"], true);
  EXPECT_EQ(started("url"), std::vector<std::string>{"https://example.com/a%20b"});
  session->close_stdin();
}

}  // namespace
}  // namespace tavrinel::test
