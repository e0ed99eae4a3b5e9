// How GTK is told to draw: the cairo renderer and no GL set-up in GDK, unless the user chose a
// renderer; the user's own GDK flags are kept.

#include <gtest/gtest.h>

#include "platform/shell/gtk_shell.h"

namespace tavrinel::platform {
namespace {

using Variables = std::vector<std::pair<std::string, std::string>>;

TEST(SoftwareDrawing, CairoAndNoGlUnlessTheUserChoseARenderer) {
  struct Case {
    const char* renderer;
    const char* gdk_debug;
    Variables wanted;
  };
  const Case cases[] = {
      {nullptr, nullptr, {{"GSK_RENDERER", "cairo"}, {"GDK_DEBUG", "gl-disable"}}},
      {nullptr, "", {{"GSK_RENDERER", "cairo"}, {"GDK_DEBUG", "gl-disable"}}},
      {nullptr, "misc", {{"GSK_RENDERER", "cairo"}, {"GDK_DEBUG", "misc,gl-disable"}}},
      {nullptr,
       "events:gl-software",
       {{"GSK_RENDERER", "cairo"}, {"GDK_DEBUG", "events:gl-software,gl-disable"}}},
      // Already there, alone or among others: nothing is added.
      {nullptr, "gl-disable", {{"GSK_RENDERER", "cairo"}, {"GDK_DEBUG", "gl-disable"}}},
      {nullptr, "misc gl-disable", {{"GSK_RENDERER", "cairo"}, {"GDK_DEBUG", "misc gl-disable"}}},
      // A flag that only starts with the name is another flag.
      {nullptr,
       "gl-disable-x",
       {{"GSK_RENDERER", "cairo"}, {"GDK_DEBUG", "gl-disable-x,gl-disable"}}},
      // The user's renderer, whichever it is, leaves the drawing alone.
      {"gl", nullptr, {}},
      {"cairo", "misc", {}},
      {"", nullptr, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(software_drawing_environment(c.renderer, c.gdk_debug), c.wanted)
        << (c.renderer ? c.renderer : "(unset)") << " / "
        << (c.gdk_debug ? c.gdk_debug : "(unset)");
  }
}

}  // namespace
}  // namespace tavrinel::platform
