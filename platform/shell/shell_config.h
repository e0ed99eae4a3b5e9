#pragma once

// The shell's configuration as the helper compiles it in: identity, windows, the embedded front
// end, the updater's settings and the commands of the shell that pages may call.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tavrinel::platform {

// One file of the front end, brotli-compressed at build time.
struct EmbeddedFile {
  std::string_view path;  // "index.html"
  std::span<const std::uint8_t> brotli;
};

struct WindowConfig {
  std::string label;
  std::string page;  // a path of the front end
  std::string title;
  double width = 0;  // inner size in logical points
  double height = 0;
  bool visible = false;
  bool decorations = true;
  bool transparent = false;
  bool resizable = true;
  bool always_on_top = false;
  bool skip_taskbar = false;
  bool dark_theme = false;
  bool shadow = true;
  bool focus = true;
};

// A shell command a page may call: which windows' pages may call it. Only pages of the
// embedded front end ever may.
struct Grant {
  std::string command;  // "plugin:window|hide"
  std::vector<std::string> windows;
};

struct ShellConfig {
  std::string product_name;
  std::string binary_name;
  std::string version;
  std::string identifier;
  std::string authors;
  std::string description;
  std::vector<WindowConfig> windows;
  std::span<const EmbeddedFile> front_end;
  std::string updater_pubkey;
  std::string updater_install_mode;
  std::vector<Grant> grants;
};

}  // namespace tavrinel::platform
