#pragma once

// The restart by exec: the program at `executable` (which the bundle swap has replaced) runs in
// this process with the arguments the process was started with. Every descriptor above standard
// error is marked close-on-exec first, so the new instance can bind the listening port again and
// inherits no other file. It gets the user's environment (ProgramEnvironment), not the helper's
// own settings.

#include <filesystem>
#include <string>
#include <vector>

#include "platform/restarter/restarter.h"

namespace tavrinel::platform {

class ExecRestarter final : public Restarter {
 public:
  ExecRestarter(std::filesystem::path executable, std::vector<std::string> arguments);

  // The program this process runs (its path as started, not followed to a replaced file) and
  // the arguments it was given, read now; call it at start, before any update is installed.
  static Result<ExecRestarter> for_this_process();

  Result<void> restart() override;

  const std::filesystem::path& executable() const { return executable_; }

 private:
  std::filesystem::path executable_;
  std::vector<std::string> arguments_;
};

}  // namespace tavrinel::platform
