#include "popover/popover.h"

namespace tavrinel::popover {

Popover::Popover(const FaceFactory& make_face, const Image& icon)
    : face_(make_face(model_, icon)) {}

}  // namespace tavrinel::popover
