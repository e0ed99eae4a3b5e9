#pragma once

#include <cstdio>
#include <string>
#include <string_view>

namespace tavrinel {

// Writes one line to the standard error. Many threads say things there at once (the wait for
// the keyring, discovery, the tray, the update check), and a line written in pieces can be cut
// by another thread's line. The line is put together first and handed to the stream in one call,
// which holds the stream's lock for it (and a pipe takes a line this short in one piece), so
// lines never run into each other.
template <typename... Parts>
void write_error_line(const Parts&... parts) {
  std::string line;
  (line.append(std::string_view(parts)), ...);
  line.push_back('\n');
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace tavrinel
