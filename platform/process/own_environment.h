#pragma once

// Variables the helper sets in its own environment for its own sake (how GTK draws the panel),
// which no program it starts may inherit: an application opened from a phone then draws as its
// user chose, and the helper started again after an update decides afresh from the user's
// settings instead of taking the helper's own for the user's.

#include <optional>
#include <string>
#include <vector>

namespace tavrinel::platform {

// Sets the variable in this process's environment for the helper alone: the programs it starts
// get the value the variable had before the first such call (or none). Call it before other
// threads read the environment.
void set_for_helper_only(const std::string& name, const std::string& value);

// A variable set for the helper alone, with the user's value (nothing: it was not set).
struct UserSetting {
  std::string name;
  std::optional<std::string> value;
};

// Every variable set for the helper alone so far, with the user's value.
std::vector<UserSetting> user_settings();

// The environment for a program the helper starts: the helper's own, with the user's values in
// place of those set for the helper alone. Read when made.
class ProgramEnvironment {
 public:
  ProgramEnvironment();
  ProgramEnvironment(const ProgramEnvironment&) = delete;
  ProgramEnvironment& operator=(const ProgramEnvironment&) = delete;

  // The "NAME=value" entries as the null-ended array that exec and spawn take; valid while this
  // lives.
  char* const* envp() const { return pointers_.data(); }

 private:
  std::vector<std::string> entries_;
  std::vector<char*> pointers_;
};

}  // namespace tavrinel::platform
