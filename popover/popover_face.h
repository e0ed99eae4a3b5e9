#pragma once

// What the popover controller shows its model with: the status item in the menu bar and the
// panel with the views under it (gtk_face.h on this system; tests put fakes here).

#include "platform/os_version/os_version.h"
#include "popover/image.h"
#include "popover/model.h"

#include <functional>
#include <memory>

namespace tavrinel::popover {

class PopoverFace {
 public:
  virtual ~PopoverFace() = default;
  virtual void show() = 0;
  virtual void hide() = 0;
  virtual void toggle() = 0;
};

// Makes the face of a new controller: its model, the status item's picture (possibly empty) and
// the system version, which chooses the looks of cards and buttons.
using FaceFactory = std::function<std::unique_ptr<PopoverFace>(Model& model, const Image& icon,
                                                               const platform::OsVersion& system)>;

}  // namespace tavrinel::popover
