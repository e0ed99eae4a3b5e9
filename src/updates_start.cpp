/*
 * Carries the state of an update across restarts in a small JSON note and acts on it at the next
 * start. `begin` reads the note and either marks a first start, shows an earlier put-back, or
 * rolls back and restarts; `reached_listener` and `quitting` then end the first start in their own
 * ways. All of them change `state_` under one mutex, because a quit may come at any moment, even
 * before `begin`. Whenever `state_` is FirstStart or PutBack, `note_` holds a value, which
 * `quitting` and `show_in` rely on.
 */
#include "src/updates_start.h"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>

#include "src/error_line.h"
#include "src/utf8_text.h"

namespace tavrinel {
namespace {

using nlohmann::json;

// Starts with a space because the version is put directly in front of it.
constexpr std::string_view kCouldNotStartText =
    " could not start, so the previous version was put back";
constexpr std::string_view kNotPutBackText =
    " could not start, and the previous version could not be put back: ";
constexpr std::string_view kPreviousNotStartedText =
    "The previous version was put back but could not be started: ";
constexpr std::string_view kFirstStartNotNotedLine =
    "the first start after the update cannot be noted, so a failure to start will not put the "
    "previous version back: ";

constexpr std::string_view kNoteNotReadLine =
    "the note the update left cannot be read, so a new version that could not start is not put "
    "back: ";
constexpr std::string_view kNotANoteText = "it is not a note of this program";

// Read in both directions, by the writer and the reader. A stage without a row here would be
// written with an empty name, and the reader would refuse that note.
constexpr std::pair<RestartStage, std::string_view> kStageNames[] = {
    {RestartStage::NotStarted, "not started"},
    {RestartStage::Starting, "starting"},
    {RestartStage::PutBack, "put back"},
};

// A member that is absent and one that is not a string give the same empty result, so the caller
// needs one test for both.
std::optional<std::string> text_member(const json& object, const char* name) {
  const auto at = object.find(name);
  if (at == object.end() || !at->is_string()) {
    return std::nullopt;
  }
  return at->get<std::string>();
}

}  // namespace

std::string restart_note_text(const RestartNote& note) {
  std::string stage;
  for (const auto& [value, name] : kStageNames) {
    if (value == note.stage) {
      stage = name;
    }
  }
  // What the put-back and the update row need, and nothing the feed says freely: the release
  // notes (up to the feed's whole size) would make a note too long to be read back.
  const UpdateRecord& update = note.update;
  json record = {{"version", update.version},
                 {"current_version", update.current_version},
                 {"platform_key", update.platform_key},
                 {"url", update.url},
                 {"signature", update.signature}};
  return json{{"stage", stage}, {"update", record}}.dump() + "\n";
}

std::optional<RestartNote> read_restart_note(std::string_view text) {
  // With exceptions turned off, malformed text gives a discarded value, which is not an object and
  // so fails the next test.
  const json note = json::parse(text, nullptr, false);
  // `contains` has to come before the indexing: on a const json, `[]` with an absent key is
  // undefined.
  if (!note.is_object() || !note.contains("update") || !note["update"].is_object()) {
    return std::nullopt;
  }
  const auto stage = text_member(note, "stage");
  const json& record = note["update"];
  RestartNote read;
  const auto version = text_member(record, "version");
  const auto current_version = text_member(record, "current_version");
  const auto platform_key = text_member(record, "platform_key");
  const auto url = text_member(record, "url");
  const auto signature = text_member(record, "signature");
  if (!stage || !version || !current_version || !platform_key || !url || !signature) {
    return std::nullopt;
  }
  // An unknown stage refuses the whole note; otherwise `read.stage` would keep its default and
  // pass for NotStarted.
  bool known = false;
  for (const auto& [value, name] : kStageNames) {
    if (name == *stage) {
      read.stage = value;
      known = true;
    }
  }
  if (!known) {
    return std::nullopt;
  }
  read.update = UpdateRecord{.version = *version,
                             .current_version = *current_version,
                             .notes = std::nullopt,
                             .pub_date = std::nullopt,
                             .platform_key = *platform_key,
                             .url = *url,
                             .signature = *signature};
  return read;
}

std::string could_not_start_text(std::string_view version) {
  return "The new version " + escape_control_characters(version) + std::string(kCouldNotStartText);
}

StartAfterUpdate::StartAfterUpdate(const UpdaterServices& services, std::string running_version)
    : installer_(services.installer),
      restarter_(services.restarter),
      running_version_(std::move(running_version)) {}

void StartAfterUpdate::begin() {
  // Held through the roll-back, so that a quit cannot rewrite the note in the middle of it. A
  // `unique_lock` is used because it is released early, before the restart.
  std::unique_lock lock(mutex_);
  if (state_ == State::Quit) {
    return;
  }
  // Three outcomes: an error is reported, an absent note means an ordinary start, and a text is
  // parsed.
  const auto text = installer_->read_note();
  if (!text) {
    write_error_line(std::string(kNoteNotReadLine) +
                     escape_control_characters(text.error().message));
    return;
  }
  if (!*text) {
    return;
  }
  auto note = read_restart_note(**text);
  if (!note) {
    write_error_line(std::string(kNoteNotReadLine) + std::string(kNotANoteText));
    return;
  }
  // For an update from 1.4 to 1.5 the note has `current_version` 1.4, so a match means that 1.4 is
  // running and not the new 1.5.
  if (note->update.current_version == running_version_) {
    // The install folder holds the version the update was to replace.
    if (note->stage == RestartStage::NotStarted) {
      installer_->drop_note();
      return;
    }
    // Put back, though the note could not say so any more.
    note->stage = RestartStage::PutBack;
  }
  note_ = note;
  switch (note->stage) {
    case RestartStage::PutBack:
      state_ = State::PutBack;
      return;
    case RestartStage::NotStarted: {
      // Marked while a quit waits for the lock, so a quit at any moment finds the mark.
      state_ = State::FirstStart;
      note_->stage = RestartStage::Starting;
      // A failed write does not stop the start. The state stays FirstStart, so a later quit still
      // tries to rewrite the note.
      if (auto noted = installer_->rewrite_note(restart_note_text(*note_)); !noted) {
        write_error_line(std::string(kFirstStartNotNotedLine) +
                         escape_control_characters(noted.error().message));
      }
      return;
    }
    case RestartStage::Starting:
      break;
  }
  // The first start of this version ended before it worked, and not by the user's quit.
  if (const auto failure = installer_->roll_back()) {
    const std::string reason = escape_control_characters(
        failure->old_bundle_left_at
            ? failure->reason + " (it was left at " + failure->old_bundle_left_at->string() + ")"
            : failure->reason);
    write_error_line(std::string(kUpdateInstallFailedLine) + "The new version " +
                     escape_control_characters(note->update.version) +
                     std::string(kNotPutBackText) + reason);
    // The new version goes on as if this were its first start: a quit before the listener sets the
    // note back to NotStarted, and reaching the listener clears it.
    state_ = State::FirstStart;
    return;
  }
  // Written before the restart, since the previous version reads it when it starts. The result may
  // be ignored: if the note still says Starting, the previous version finds its own number in
  // `current_version` and takes the stage as PutBack.
  note_->stage = RestartStage::PutBack;
  state_ = State::PutBack;
  static_cast<void>(installer_->rewrite_note(restart_note_text(*note_)));
  write_error_line(std::string(kUpdateInstallFailedLine) +
                   could_not_start_text(note->update.version));
  // The state is already final here, so a quit need not wait while the restart and its hook run.
  lock.unlock();
  if (const auto restarted = restarter_->restart(); !restarted) {
    // This process must not go on as the version that could not start.
    write_error_line(std::string(kUpdateInstallFailedLine) + std::string(kPreviousNotStartedText) +
                     escape_control_characters(restarted.error().message));
    // `_Exit` runs no destructors or exit handlers and need not flush the C streams, so they are
    // flushed by hand.
    std::fflush(nullptr);
    std::_Exit(1);
  }
}

void StartAfterUpdate::reached_listener() {
  {
    std::lock_guard lock(mutex_);
    if (state_ == State::Quit) {
      return;
    }
    // Set before the cleanup, which runs outside the lock: a quit arriving meanwhile no longer
    // sees FirstStart and does not write the note again.
    state_ = State::Worked;
  }
  installer_->remove_leftovers();
}

void StartAfterUpdate::quitting() {
  std::lock_guard lock(mutex_);
  const State was = state_;
  // From here on nothing marks the note: a `begin` still to come does nothing.
  state_ = State::Quit;
  // Only a first start has a mark to take back. After PutBack or Worked the note must stay as it
  // is, and in state None there may be no `note_` at all.
  if (was != State::FirstStart) {
    return;
  }
  note_->stage = RestartStage::NotStarted;
  static_cast<void>(installer_->rewrite_note(restart_note_text(*note_)));
}

void StartAfterUpdate::show_in(Updates& updates) const {
  std::lock_guard lock(mutex_);
  // A PutBack state implies a stored note, so `note_` can be read without a further test.
  if (state_ != State::PutBack) {
    return;
  }
  updates.set_found(note_->update);
  updates.set_install_error(could_not_start_text(note_->update.version));
}

}  // namespace tavrinel
