#include "platform/shell/managed_state.h"

#include "src/runtime/panic.h"

namespace tavrinel::platform {

std::vector<std::string> ManagedState::registration_order() const {
  std::lock_guard lock(mutex_);
  return order_;
}

void ManagedState::missing(std::string_view name) {
  panic("state not managed for field `" + std::string(name) +
        "`; call manage() on the shell before using it");
}

}  // namespace tavrinel::platform
