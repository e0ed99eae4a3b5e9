/*
 * Makes the face from model_, which is declared first and so already constructed.
 */
#include "popover/popover.h"

namespace tavrinel::popover {

Popover::Popover(const FaceFactory& make_face, const Image& icon, const platform::OsVersion& system)
    : face_(make_face(model_, icon, system)) {}

}  // namespace tavrinel::popover
