/*
 * Supplies a face whose show, hide and toggle do nothing; the factory leaves its model and image
 * unused and prints one notice to stderr per process, however many faces it makes.
 */
#include "popover/popover_face.h"

#include <cstdio>
#include <mutex>

namespace tavrinel::popover {
namespace {

class UnbuiltFace final : public PopoverFace {
 public:
  void show() override {}
  void hide() override {}
  void toggle() override {}
};

}  // namespace

std::unique_ptr<PopoverFace> make_unbuilt_face(Model&, const Image&) {
  static std::once_flag said;
  std::call_once(said, [] {
    std::fputs(
        "[popover] simulated: the status item, the panel and its views are not built yet; "
        "snapshots reach the popover's model, nothing is shown\n",
        stderr);
  });
  return std::make_unique<UnbuiltFace>();
}

}  // namespace tavrinel::popover
