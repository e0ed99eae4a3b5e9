// The desktop entries that make the application list, and the launching of an entry. Any file
// may lie in the applications folders, under any name. What is listed is named in UTF-8, the
// helper's own entry never is, and launching a listed entry starts a program only with arguments
// taken from the entry itself (its command line, name, icon and path): nothing else, and above
// all nothing the phone sent, reaches the command line.
//
// Nothing is ever started: the process's own exec and spawn functions stand in for the C
// library's, write the arguments they were given to a file and end the child.
//
// Input: a byte choosing the helper's own entry id (the fuzzed entry's or the real one), the
// entry's name below the applications folder, then its content.

#include <fcntl.h>
#include <glib.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "platform/applications/applications.h"

namespace fs = std::filesystem;
using namespace tavrinel;

namespace {

constexpr std::string_view kOwnEntryId = "com.wobrane.tavrinel.helper.desktop";

// Where the stand-ins write the arguments: a fixed buffer, since they may run in a forked child.
char g_record_path[4096];

void record(char* const argv[]) {
  const int file = ::open(g_record_path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (file >= 0) {
    for (std::size_t i = 0; argv != nullptr && argv[i] != nullptr; ++i) {
      const std::size_t length = std::strlen(argv[i]) + 1;
      if (::write(file, argv[i], length) != static_cast<ssize_t>(length)) {
        break;
      }
    }
    ::close(file);
  }
}

[[noreturn]] void record_and_end(char* const argv[]) {
  record(argv);
  ::_exit(0);
}

int record_spawn(pid_t* pid, char* const argv[]) {
  record(argv);
  const pid_t child = ::fork();
  if (child == 0) {
    ::_exit(0);
  }
  if (child < 0) {
    return errno;
  }
  if (pid != nullptr) {
    *pid = child;
  }
  return 0;
}

struct Folders {
  fs::path home;
  fs::path applications;
};

const Folders& folders() {
  static const Folders made = [] {
    std::string pattern = (fs::temp_directory_path() / "tavrinel-desktop-fuzz-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      fuzz::fail("cannot make a temporary folder");
    }
    Folders f{pattern, fs::path(pattern) / "data" / "applications"};
    const auto set = [&](const char* name, const fs::path& value) {
      fs::create_directories(value);
      ::setenv(name, value.c_str(), 1);
    };
    set("HOME", f.home);
    set("XDG_DATA_HOME", f.home / "data");
    set("XDG_DATA_DIRS", f.home / "system");
    set("XDG_CONFIG_HOME", f.home / "config");
    set("XDG_CONFIG_DIRS", f.home / "config-dirs");
    set("XDG_CACHE_HOME", f.home / "cache");
    set("PATH", f.home / "bin");
    // Programs for entries to name: GIO lists only entries whose program is found, and runs an
    // entry for a terminal through one.
    for (const char* program : {"example", "xterm"}) {
      std::ofstream(f.home / "bin" / program) << "#!/bin/false\n";
      fs::permissions(f.home / "bin" / program, fs::perms::owner_all);
    }
    ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (f.home / "no-bus").string()).c_str(), 1);
    ::setenv("LC_ALL", "C", 1);
    ::unsetenv("LANGUAGE");
    ::unsetenv("XDG_CURRENT_DESKTOP");
    ::unsetenv("DISPLAY");
    ::unsetenv("WAYLAND_DISPLAY");
    const std::string record_path = (f.home / "launched").string();
    std::strncpy(g_record_path, record_path.c_str(), sizeof g_record_path - 1);
    return f;
  }();
  static const bool removed_at_exit = [] {
    std::atexit([] {
      std::error_code ignored;
      fs::remove_all(made.home, ignored);
    });
    return true;
  }();
  static_cast<void>(removed_at_exit);
  return made;
}

// A relative path below the applications folder made of the input's name: components that are
// empty, "." or ".." and NUL bytes cannot name a file and are replaced.
fs::path entry_name(const std::string& text) {
  fs::path path;
  std::string component;
  const auto add = [&] {
    if (component.empty() || component == "." || component == "..") {
      component = "_";
    }
    path /= component.substr(0, 200);
    component.clear();
  };
  for (const char c : text) {
    if (c == '/') {
      add();
    } else {
      component += c == '\0' ? '_' : c;
    }
  }
  component += ".desktop";
  add();
  return path;
}

std::vector<std::string> launched_arguments() {
  std::ifstream file(g_record_path, std::ios::binary);
  std::vector<std::string> arguments;
  for (std::string argument; std::getline(file, argument, '\0');) {
    arguments.push_back(argument);
  }
  std::error_code ignored;
  fs::remove(g_record_path, ignored);
  return arguments;
}

std::string without_quoting(std::string_view text) {
  std::string out;
  for (const char c : text) {
    if (c != '\\' && c != '"' && c != '\'') {
      out += c;
    }
  }
  return out;
}

struct EntryText {
  std::string exec;
  std::string name;
  std::optional<std::string> icon;
  bool terminal = false;
};

std::optional<EntryText> read_entry(const fs::path& file) {
  GKeyFile* keys = g_key_file_new();
  std::optional<EntryText> entry;
  if (g_key_file_load_from_file(keys, file.c_str(), G_KEY_FILE_NONE, nullptr)) {
    const char* group = "Desktop Entry";
    gchar* exec = g_key_file_get_string(keys, group, "Exec", nullptr);
    gchar* name = g_key_file_get_locale_string(keys, group, "Name", nullptr, nullptr);
    gchar* icon = g_key_file_get_locale_string(keys, group, "Icon", nullptr, nullptr);
    if (exec != nullptr) {
      entry = EntryText{exec, name != nullptr ? name : "", std::nullopt,
                        g_key_file_get_boolean(keys, group, "Terminal", nullptr) != FALSE};
      if (icon != nullptr) {
        entry->icon = icon;
      }
    }
    g_free(exec);
    g_free(name);
    g_free(icon);
  }
  g_key_file_free(keys);
  return entry;
}

// The command line with its field codes replaced by what they may stand for: the name for %c,
// the file's path for %k, "--icon" and the icon for %i (nothing when the entry names no icon), a
// percent sign for %%, nothing for the others (no files or addresses are given).
std::string expanded(const EntryText& entry, const std::string& path) {
  std::string out;
  for (std::size_t i = 0; i < entry.exec.size(); ++i) {
    if (entry.exec[i] != '%' || i + 1 == entry.exec.size()) {
      out += entry.exec[i];
      continue;
    }
    switch (entry.exec[++i]) {
      case '%':
        out += '%';
        break;
      case 'c':
        out += entry.name;
        break;
      case 'k':
        out += path;
        break;
      case 'i':
        if (entry.icon) {
          out += "--icon " + *entry.icon;
        }
        break;
      default:
        break;
    }
  }
  return without_quoting(out);
}

void check_launch(const fs::path& file) {
  const auto entry = read_entry(file);
  std::vector<std::string> arguments = launched_arguments();
  if (arguments.empty()) {
    return;
  }
  fuzz::check(entry.has_value(), "an entry without a command line was launched");
  // GIO starts every entry through its small launcher, which then runs the entry's program.
  if (fs::path(arguments.front()).filename() == "gio-launch-desktop") {
    arguments.erase(arguments.begin());
  }
  if (entry->terminal) {
    // The terminal that runs the entry and its option that ends its own arguments come first.
    for (std::size_t i = 0; i < arguments.size(); ++i) {
      if (arguments[i] == "-e" || arguments[i] == "-x" || arguments[i] == "--") {
        arguments.erase(arguments.begin(), arguments.begin() + static_cast<std::ptrdiff_t>(i + 1));
        break;
      }
    }
  }
  const std::string allowed = expanded(*entry, file.string());
  for (const std::string& argument : arguments) {
    fuzz::check(allowed.find(without_quoting(argument)) != std::string::npos,
                "a launched argument holds text that is not in the desktop entry");
  }
}

}  // namespace

// The stand-ins for the C library's ways of starting a program.
extern "C" int execve(const char*, char* const argv[], char* const[]) {
  record_and_end(argv);
}
extern "C" int execv(const char*, char* const argv[]) {
  record_and_end(argv);
}
extern "C" int execvp(const char*, char* const argv[]) {
  record_and_end(argv);
}
extern "C" int execvpe(const char*, char* const argv[], char* const[]) {
  record_and_end(argv);
}
extern "C" int fexecve(int, char* const argv[], char* const[]) {
  record_and_end(argv);
}
extern "C" int posix_spawn(pid_t* pid, const char*, const posix_spawn_file_actions_t*,
                           const posix_spawnattr_t*, char* const argv[], char* const[]) {
  return record_spawn(pid, argv);
}
extern "C" int posix_spawnp(pid_t* pid, const char*, const posix_spawn_file_actions_t*,
                            const posix_spawnattr_t*, char* const argv[], char* const[]) {
  return record_spawn(pid, argv);
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const Folders& place = folders();
  fuzz::Parts parts(data, size);
  const bool own = (parts.byte() & 1) != 0;
  const fs::path name = entry_name(parts.short_text());
  const std::string content = parts.rest();

  std::error_code ignored;
  fs::remove_all(place.applications, ignored);
  const fs::path file = place.applications / name;
  fs::create_directories(file.parent_path(), ignored);
  std::ofstream(file, std::ios::binary) << content;

  std::string id = name.string();
  std::replace(id.begin(), id.end(), '/', '-');
  const auto found =
      platform::make_desktop_entry_source(own ? id : std::string(kOwnEntryId))->applications();
  const auto opener = platform::make_gio_opener();
  for (const auto& application : found) {
    fuzz::check(fuzz::is_utf8(application.name) && !application.name.empty(),
                "an application is listed without a UTF-8 name");
    if (application.path != file.string()) {
      continue;
    }
    fuzz::check(!own || content.find("inode/directory") != std::string::npos,
                "the helper's own entry is listed");
    static_cast<void>(opener->open_application(application.path));
    check_launch(file);
  }
  while (::waitpid(-1, nullptr, WNOHANG) > 0) {
  }
  return 0;
}
