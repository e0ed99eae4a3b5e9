#pragma once

// The start of the helper after an update. The restart leaves a note beside the previous
// version, which the new version reads first thing at start: its first start marks the note, and
// clears it with the previous version once it has reached its listener. A start that finds the
// first start marked but never cleared knows that the new version died before it worked, puts
// the previous version back and runs it, and the update row of the previous version says why.

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "src/updates.h"

namespace tavrinel {

// How far the restart after an update has come, as its note says.
enum class RestartStage : std::uint8_t {
  NotStarted,  // the new version was started, or its first start was quit before it worked
  Starting,    // the first start of the new version runs, or died
  PutBack,     // the new version could not start, and the previous one is back in its place
};

struct RestartNote {
  RestartStage stage = RestartStage::NotStarted;
  UpdateRecord update;
};

std::string restart_note_text(const RestartNote& note);
// Nothing when the text is not a note.
std::optional<RestartNote> read_restart_note(std::string_view text);

// What the previous version's update row says after it was put back.
std::string could_not_start_text(std::string_view version);

class StartAfterUpdate {
 public:
  // Made before `begin`, so that the quit of a signal can reach it at every moment of the start.
  // `running_version` is this program's version.
  StartAfterUpdate(const UpdaterServices& services, std::string running_version);

  // Reads the note an update's restart left beside the install folder. When the first start of
  // the new version died, puts the previous version back and starts it in place of this process,
  // with one line on standard error; when that version cannot be started either, a second line
  // says why and the process ends with status 1. When the previous version cannot be put back,
  // or a note is there but cannot be read, a line says why and this version goes on. A note that
  // this version was to be replaced by its update, and that was never marked by a start, speaks
  // of a swap that never happened (the installation was stopped before it): it goes, with its new
  // bundle, without a word. A quit while it runs waits for it.
  void begin();

  // This version works: the note goes, with the previous versions earlier updates kept.
  void reached_listener();
  // The user quits, by "Quit" or a signal, at any moment: a first start that had not reached
  // its listener did not die, so the next start is a first start again. From then on nothing
  // marks the note or cleans up.
  void quitting();
  // After the previous version was put back: the update that could not start, with the reason,
  // is what the update row shows until a check offers another update.
  void show_in(Updates& updates) const;

 private:
  // Quit: the process quits, and the note is left as the quit left it.
  enum class State { None, FirstStart, PutBack, Worked, Quit };

  std::shared_ptr<platform::BundleInstaller> installer_;
  std::shared_ptr<platform::Restarter> restarter_;
  std::string running_version_;
  mutable std::mutex mutex_;
  State state_ = State::None;
  std::optional<RestartNote> note_;
};

}  // namespace tavrinel
