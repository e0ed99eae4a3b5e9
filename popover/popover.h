#pragma once

// The popover controller: one per successful start of the popover. It owns the model that the
// views watch and the face that shows it (the status item and the panel).

#include "popover/model.h"
#include "popover/popover_face.h"

#include <memory>

namespace tavrinel::popover {

class Popover {
 public:
  Popover(const FaceFactory& make_face, const Image& icon, const platform::OsVersion& system);
  Popover(const Popover&) = delete;
  Popover& operator=(const Popover&) = delete;

  Model& model() { return model_; }
  void show() { face_->show(); }
  void hide() { face_->hide(); }
  void toggle() { face_->toggle(); }

 private:
  Model model_;
  std::unique_ptr<PopoverFace> face_;
};

}  // namespace tavrinel::popover
