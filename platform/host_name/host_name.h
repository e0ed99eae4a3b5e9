#pragma once

// Where the computer's name comes from on Linux: the pretty host name (hostnamed over D-Bus,
// within 2 s, else PRETTY_HOSTNAME of /etc/machine-info), and the kernel's host name.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace tavrinel::platform {

class HostNameSource {
 public:
  virtual ~HostNameSource() = default;
  // The user's name for the computer as the system stores it, untrimmed; nothing when there is
  // none or it cannot be read in time.
  virtual std::optional<std::string> pretty_name() = 0;
  // The host name up to its first NUL byte; nothing when it cannot be read.
  virtual std::optional<std::string> host_name() = 0;
};

std::unique_ptr<HostNameSource> make_system_host_name_source(
    std::filesystem::path machine_info = "/etc/machine-info");

// PRETTY_HOSTNAME of a machine-info text (shell-style assignments, values optionally quoted).
std::optional<std::string> pretty_hostname_of_machine_info(const std::string& text);

}  // namespace tavrinel::platform
