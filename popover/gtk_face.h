#pragma once

// The popover on GTK 4: the status item in the tray and the panel that shows the view tree under
// it. The renderer keeps one widget per view node, by key, and updates it in place on every
// rebuild; controls only call the tree's actions, so a switch shows the snapshot's value until a
// new snapshot moves it.

#include "popover/popover_face.h"
#include "popover/status_item.h"

#include <functional>
#include <memory>

namespace tavrinel::popover {

using StatusItemFactory = std::function<std::unique_ptr<StatusItem>(StatusItemConfig config)>;

// The face of the helper: a StatusNotifierItem and the GTK panel. Initialises GTK when nobody
// has; without a display it shows nothing and says so once on standard error.
std::unique_ptr<PopoverFace> make_gtk_face(Model& model, const Image& icon,
                                           const platform::OsVersion& system);

// The same with another status item (tests use none or their own).
FaceFactory gtk_faces(StatusItemFactory make_status_item);

// The product mark drawn into `rgba` pixels of `side` × `side` on its accent tile: the status
// item's picture when the core hands over none.
Image mark_icon(int side);

}  // namespace tavrinel::popover
