/*
 * Stands in for the real face by counting the controller's requests and keeping the latest factory
 * arguments in a log shared by test, factory and faces, so the counts can still be read after a
 * face is destroyed.
 */
#pragma once

// A popover face for tests: it records what the controller asked of it.

#include "popover/popover_face.h"

#include <memory>

namespace tavrinel::popover {

struct FaceLog {
  int made = 0;
  int alive = 0;
  int shows = 0;
  int hides = 0;
  int toggles = 0;
  Image last_icon;
  // Not owned: it dangles once the controller holding that model is replaced or reset.
  Model* last_model = nullptr;
  platform::OsVersion last_system;
};

class RecordingFace final : public PopoverFace {
 public:
  explicit RecordingFace(std::shared_ptr<FaceLog> log) : log_(std::move(log)) { ++log_->alive; }
  ~RecordingFace() override { --log_->alive; }
  void show() override { ++log_->shows; }
  void hide() override { ++log_->hides; }
  void toggle() override { ++log_->toggles; }

 private:
  std::shared_ptr<FaceLog> log_;
};

inline FaceFactory recording_faces(std::shared_ptr<FaceLog> log) {
  return [log](Model& model, const Image& icon, const platform::OsVersion& system) {
    ++log->made;
    log->last_icon = icon;
    log->last_model = &model;
    log->last_system = system;
    return std::make_unique<RecordingFace>(log);
  };
}

}  // namespace tavrinel::popover
