// The XDG autostart entry as the helper's login item, in a temporary configuration folder: its
// place, the enabled rule, atomic registration, and an Exec line that GIO starts as written even
// for a program path full of characters that quoting reserves.

#include "platform/login_item/login_item.h"

#include <gio/gdesktopappinfo.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

namespace tavrinel::platform {
namespace {

namespace fs = std::filesystem;

// The map is copied into the returned lookup, which therefore outlives the caller's temporary. A
// missing name gives nullopt but one set to "" gives an empty string, a difference EntryPath
// relies on.
EnvLookup env_with(std::map<std::string, std::string> values) {
  return [values](const char* name) -> std::optional<std::string> {
    auto found = values.find(name);
    if (found == values.end()) {
      return std::nullopt;
    }
    return found->second;
  };
}

// Gives "" for a file that cannot be opened, so a caller may poll for one that does not exist yet.
std::string read_file(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void write_file(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

// The process id and test name in the folder's name keep tests that run side by side apart. SetUp
// leaves the config folder uncreated, so registration has to make config/autostart itself.
class XdgLoginItem : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() /
            ("tavrinel-login-item-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_ / "home");
    env_ = env_with(
        {{"HOME", (root_ / "home").string()}, {"XDG_CONFIG_HOME", (root_ / "config").string()}});
    // Spelled out here, not taken from kAutostartFileName, so that a change of that constant fails
    // EntryPath.
    entry_ = root_ / "config" / "autostart" / "com.wobrane.tavrinel.helper.desktop";
  }
  void TearDown() override { fs::remove_all(root_); }

  fs::path root_;
  EnvLookup env_;
  fs::path entry_;
};

TEST_F(XdgLoginItem, EntryPath) {
  EXPECT_EQ(*autostart_entry_path(env_), entry_);
  // Unset, empty or relative XDG_CONFIG_HOME falls back to ~/.config.
  const fs::path home_entry = root_ / "home" / ".config" / "autostart" / kAutostartFileName;
  for (auto env : {env_with({{"HOME", (root_ / "home").string()}}),
                   env_with({{"HOME", (root_ / "home").string()}, {"XDG_CONFIG_HOME", ""}}),
                   env_with({{"HOME", (root_ / "home").string()}, {"XDG_CONFIG_HOME", "rel"}})}) {
    EXPECT_EQ(*autostart_entry_path(env), home_entry);
  }
  EXPECT_FALSE(autostart_entry_path(env_with({})).ok());
}

TEST_F(XdgLoginItem, RegisterAndUnregister) {
  auto item = make_xdg_login_item_service(env_, "/opt/tavrinel/tavrinel-helper");
  EXPECT_EQ(item->status(), LoginItemStatus::NotRegistered);
  ASSERT_TRUE(item->register_app().ok());
  EXPECT_EQ(item->status(), LoginItemStatus::Enabled);
  EXPECT_EQ(read_file(entry_),
            "[Desktop Entry]\nType=Application\nName=Tavrinel Helper\n"
            "Exec=\"/opt/tavrinel/tavrinel-helper\"\nX-GNOME-Autostart-enabled=true\n");
  struct stat info {};
  ASSERT_EQ(::stat(entry_.c_str(), &info), 0);
  EXPECT_FALSE(fs::exists(entry_.string() + ".tmp"));
  ASSERT_TRUE(item->unregister_app().ok());
  EXPECT_FALSE(fs::exists(entry_));
  EXPECT_EQ(item->status(), LoginItemStatus::NotRegistered);
  EXPECT_TRUE(item->unregister_app().ok());  // already gone
}

TEST_F(XdgLoginItem, EnabledRuleTable) {
  const struct {
    const char* what;
    std::optional<std::string> text;
    LoginItemStatus status;
  } rows[] = {
      {"no file", std::nullopt, LoginItemStatus::NotRegistered},
      {"plain", "[Desktop Entry]\nType=Application\nExec=x\n", LoginItemStatus::Enabled},
      {"hidden", "[Desktop Entry]\nExec=x\nHidden=true\n", LoginItemStatus::NotRegistered},
      {"hidden false", "[Desktop Entry]\nExec=x\nHidden=false\n", LoginItemStatus::Enabled},
      {"GNOME switch off", "[Desktop Entry]\nExec=x\nX-GNOME-Autostart-enabled=false\n",
       LoginItemStatus::NotRegistered},
      {"GNOME switch on", "[Desktop Entry]\nExec=x\nX-GNOME-Autostart-enabled=true\n",
       LoginItemStatus::Enabled},
      {"not a desktop entry", "just text\n", LoginItemStatus::NotRegistered},
      {"another group only", "[Other]\nExec=x\n", LoginItemStatus::NotRegistered},
  };
  // One service answers for all rows, so status() has to look at the file anew on each call. Its
  // program differs from the rows' Exec=x, yet such rows can be Enabled: status() does not compare
  // programs.
  auto item = make_xdg_login_item_service(env_, "/bin/true");
  for (const auto& row : rows) {
    // The "no file" row needs the previous row's file gone wherever it stands in the table;
    // removing a missing file is no error.
    fs::remove(entry_);
    if (row.text) {
      write_file(entry_, *row.text);
    }
    EXPECT_EQ(item->status(), row.status) << row.what;
  }
  // Registering over a hidden entry of the user's makes it enabled again.
  write_file(entry_, "[Desktop Entry]\nExec=x\nHidden=true\n");
  ASSERT_TRUE(item->register_app().ok());
  EXPECT_EQ(item->status(), LoginItemStatus::Enabled);
}

// Two layers of escaping add up. Quoting puts a backslash before a double quote, backtick, dollar
// sign or backslash, then the desktop file's string rule doubles each backslash: $ becomes \$ and
// then \\$, and a single backslash ends as four. A tab or newline meets only the second layer and
// becomes \t or \n with one backslash. A percent sign is doubled, since Exec reads %f as a field
// code.
TEST(DesktopExec, QuotingTable) {
  const struct {
    const char* program;
    const char* value;
  } rows[] = {
      {"/usr/bin/tavrinel", R"("/usr/bin/tavrinel")"},
      {"/opt/my app/run", R"("/opt/my app/run")"},
      {"/a\"b", R"("/a\\"b")"},
      {"/a$HOME", R"("/a\\$HOME")"},
      {"/a`id`", R"("/a\\`id\\`")"},
      {"/a\\b", R"("/a\\\\b")"},
      {"/100%f", R"("/100%%f")"},
      {"/a;b|c&d<e>f'g*h?i#j(k)l~", R"("/a;b|c&d<e>f'g*h?i#j(k)l~")"},
      {"/tab\there", R"("/tab\there")"},
      {"/line\nbreak", R"("/line\nbreak")"},
      {"/Büro/é", R"("/Büro/é")"},
  };
  for (const auto& row : rows) {
    Result<std::string> value = desktop_exec_value(row.program);
    ASSERT_TRUE(value.ok()) << row.program;
    EXPECT_EQ(*value, row.value) << row.program;
  }
  // Refused, not escaped: the byte 0xff occurs in no valid UTF-8 text, and 0x07 and 0x7f are
  // control characters, which unlike tab and newline have no escape in a desktop file.
  EXPECT_FALSE(desktop_exec_value("/bad\xff").ok());
  EXPECT_FALSE(desktop_exec_value("/bell\x07").ok());
  EXPECT_FALSE(desktop_exec_value("/del\x7f").ok());
}

TEST_F(XdgLoginItem, GioStartsTheProgramTheEntryNames) {
  // No '%' here: GIO looks the program up before it undoes "%%", so it cannot start such a path
  // from any entry; the quoting table covers it.
  const std::string folders[] = {
      "sp ace $HOME `false` \"q\" 'single' back\\slash é;|&<>*?#()~",
      "line\nbreak\ttab",
  };
  int index = 0;
  for (const std::string& folder : folders) {
    fs::path dir = root_ / folder;
    fs::create_directories(dir);
    // Lies in root_ and not in the odd folder, because the script puts this path in single quotes
    // and the first folder's own single quote would end them early. The index keeps the second
    // round from reading the first round's marker.
    fs::path marker = root_ / ("started-" + std::to_string(index++));
    fs::path program = dir / "helper";
    // The count shows that the path arrived as one word: had it been split at a space, the rest
    // would come as arguments, or no such program would be found.
    write_file(program, "#!/bin/sh\necho \"$#\" > '" + marker.string() + "'\n");
    // A newly written file has no execute permission, without which GIO could not start it.
    fs::permissions(program, fs::perms::owner_all);
    auto item = make_xdg_login_item_service(env_, program);
    ASSERT_TRUE(item->register_app().ok()) << folder;

    GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(entry_.c_str());
    ASSERT_NE(info, nullptr) << folder;
    GError* error = nullptr;
    // Success means only that the process was started, not that the script has run, hence the wait
    // on the marker below.
    gboolean launched = g_app_info_launch(G_APP_INFO(info), nullptr, nullptr, &error);
    EXPECT_TRUE(launched) << (error != nullptr ? error->message : "");
    g_clear_error(&error);
    g_object_unref(info);
    // The script writes its argument count (none) once it runs, which a loaded machine can
    // take some seconds to get to.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Waits for the content and not for the file to exist, since the shell creates the marker
    // before echo writes to it.
    while (read_file(marker) != "0\n" && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(read_file(marker), "0\n") << folder;
  }
}

}  // namespace
}  // namespace tavrinel::platform
