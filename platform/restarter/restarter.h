#pragma once

// Starts the newly installed helper in place of the running one.

#include "src/result.h"

namespace tavrinel::platform {

class Restarter {
 public:
  virtual ~Restarter() = default;
  // Replaces the running process by a new instance of the installed program with the same
  // arguments. Does not return when that succeeds; the error says why it could not.
  virtual Result<void> restart() = 0;
};

}  // namespace tavrinel::platform
