/*
 * Makes a program start at login by keeping one desktop entry file, whose presence and contents
 * are the only record of the registration. status reads the file afresh on each call, register_app
 * writes a complete entry and unregister_app deletes it, so a change made to the file from outside
 * shows in the next status. All three ask autostart_entry_path for the location, and register_app
 * passes the program's path through desktop_exec_value before writing it. status turns failures
 * into NotRegistered, while the other two return them as errors.
 */
#include "platform/login_item/login_item.h"

#include "src/app_names.h"
#include "src/atomic_file.h"
#include "src/utf8_text.h"

#include <glib.h>

#include <cerrno>
#include <cstring>
#include <system_error>

namespace tavrinel::platform {
namespace {

constexpr const char* kDesktopGroup = "Desktop Entry";
constexpr const char* kHiddenKey = "Hidden";
constexpr const char* kGnomeEnabledKey = "X-GNOME-Autostart-enabled";
constexpr mode_t kEntryMode = 0644;

// A boolean key of the entry, or `fallback` when it is missing or not a boolean.
bool boolean_key(GKeyFile* file, const char* key, bool fallback) {
  // GLib returns FALSE both for a stored false and for a failed lookup; only the error tells them
  // apart, and the caller must free it.
  GError* error = nullptr;
  gboolean value = g_key_file_get_boolean(file, kDesktopGroup, key, &error);
  if (error != nullptr) {
    g_error_free(error);
    return fallback;
  }
  return value != FALSE;
}

// An empty program_ means the running program, looked up at registration.
class XdgLoginItemService final : public LoginItemService {
 public:
  XdgLoginItemService(EnvLookup env, std::filesystem::path program)
      : env_(std::move(env)), program_(std::move(program)) {}

  LoginItemStatus status() override {
    Result<std::filesystem::path> path = autostart_entry_path(env_);
    if (!path) {
      return LoginItemStatus::NotRegistered;
    }
    // The key file is freed by hand below, so an early return added in between would leak it.
    GKeyFile* file = g_key_file_new();
    GError* error = nullptr;
    bool loaded = g_key_file_load_from_file(file, path->c_str(), G_KEY_FILE_NONE, &error);
    if (error != nullptr) {
      g_error_free(error);
    }
    // An entry that the session cannot read is not started either.
    bool enabled = loaded && g_key_file_has_group(file, kDesktopGroup) &&
                   !boolean_key(file, kHiddenKey, false) &&
                   boolean_key(file, kGnomeEnabledKey, true);
    g_key_file_free(file);
    // With neither key present the fallbacks give Enabled; Hidden=true alone is enough for
    // NotRegistered. The other two statuses are not used here.
    return enabled ? LoginItemStatus::Enabled : LoginItemStatus::NotRegistered;
  }

  Result<void> register_app() override {
    Result<std::filesystem::path> path = autostart_entry_path(env_);
    if (!path) {
      return path.error();
    }
    // Works on a copy, so program_ stays empty and a later registration resolves the link again.
    std::filesystem::path program = program_;
    if (program.empty()) {
      std::error_code error;
      program = std::filesystem::read_symlink("/proc/self/exe", error);
      if (error) {
        return make_error("cannot find the running program: " + error.message());
      }
    }
    Result<std::string> exec = desktop_exec_value(program.native());
    if (!exec) {
      return exec.error();
    }
    // The entry is written without a Hidden key, so status falls back to false for it and reports
    // Enabled.
    std::string entry = "[Desktop Entry]\nType=Application\nName=";
    entry += kDisplayName;
    entry += "\nExec=";
    // Already escaped: a raw line feed in the path would end the Exec line and start another.
    entry += *exec;
    entry += "\nX-GNOME-Autostart-enabled=true\n";
    auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(entry.data()), entry.size());
    return write_file_atomically(*path, bytes, kEntryMode);
  }

  Result<void> unregister_app() override {
    Result<std::filesystem::path> path = autostart_entry_path(env_);
    if (!path) {
      return path.error();
    }
    std::error_code error;
    // A missing file is not an error for remove, so unregistering twice succeeds.
    std::filesystem::remove(*path, error);
    if (error) {
      return make_error("cannot remove " + path->string() + ": " + error.message());
    }
    return {};
  }

  // Linux asks for no approval, so there is no page to open.
  void open_login_items_settings() override {}

 private:
  EnvLookup env_;
  std::filesystem::path program_;
};

}  // namespace

Result<std::filesystem::path> autostart_entry_path(const EnvLookup& env) {
  std::filesystem::path config;
  if (std::optional<std::string> xdg = env("XDG_CONFIG_HOME");
      xdg && !xdg->empty() && xdg->front() == '/') {
    config = *xdg;
  } else {
    // HOME is consulted only here, so its absence does not matter when XDG_CONFIG_HOME is usable.
    std::optional<std::string> home = env("HOME");
    if (!home || home->empty()) {
      return make_error("HOME is not set");
    }
    config = std::filesystem::path(*home) / ".config";
  }
  return config / "autostart" / kAutostartFileName;
}

// The two passes must run in this order, the reverse of the reader's. For /opt/a$b the first gives
// "/opt/a\$b" and the second "/opt/a\\$b", quotes included; a backslash in the path ends up as
// four.
Result<std::string> desktop_exec_value(std::string_view program) {
  // First the argument: inside double quotes, '"', '`', '$' and '\' take a backslash; '%' is
  // doubled in any case, since it starts a field code.
  std::string argument = "\"";
  // Advances by whole characters, so a multi-byte sequence is checked and copied in one piece.
  for (std::size_t i = 0; i < program.size();) {
    DecodedScalar scalar = decode_utf8_scalar(program.substr(i));
    if (!scalar.valid) {
      return make_error("the program's path is not UTF-8, which a desktop entry needs");
    }
    char32_t c = scalar.scalar;
    // Tab, line feed and carriage return pass because the second pass has an escape for each.
    if ((c < 0x20 && c != '\t' && c != '\n' && c != '\r') || c == 0x7f) {
      return make_error("the program's path holds a control character");
    }
    if (c == '"' || c == '`' || c == '$' || c == '\\') {
      argument += '\\';
    } else if (c == '%') {
      argument += '%';
    }
    argument.append(program.substr(i, scalar.length));
    i += scalar.length;
  }
  argument += '"';
  // Then the string value's own escapes, which a reader undoes first.
  std::string value;
  // Going byte by byte is enough here: the escaped characters are ASCII, and the bytes of a
  // multi-byte UTF-8 sequence are all 0x80 or above.
  for (char c : argument) {
    switch (c) {
      case '\\':
        value += "\\\\";
        break;
      case '\n':
        value += "\\n";
        break;
      case '\t':
        value += "\\t";
        break;
      case '\r':
        value += "\\r";
        break;
      default:
        value += c;
    }
  }
  return value;
}

std::unique_ptr<LoginItemService> make_xdg_login_item_service(const EnvLookup& env,
                                                              std::filesystem::path program) {
  return std::make_unique<XdgLoginItemService>(env, std::move(program));
}

}  // namespace tavrinel::platform
