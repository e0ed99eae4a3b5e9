#pragma once

// Application icons as the popover module's C interface gives them: PNG text for the phone's
// application list. Callable from any thread; no GTK call is made (gdk-pixbuf and the
// freedesktop icon theme only).

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// The icon of the application (a desktop entry's Icon, through the icon theme) or of any file,
// drawn into size × size pixels with alpha, as a PNG file in base64 (standard alphabet, "="
// padding, no line breaks), NUL-terminated and allocated with the C allocator. A path without
// an icon of its own, or one that does not exist, gets the generic application icon. Null for
// a size below 1 or above 1024, a null path, or when the PNG could not be made.
char* tavrinel_app_icon(const char* path, int32_t size);

// Releases a text from `tavrinel_app_icon`; null does nothing.
void tavrinel_free(char* p);

#ifdef __cplusplus
}
#endif

namespace tavrinel::platform {
// The largest icon drawn, in pixels per side.
inline constexpr int32_t kMaxIconSize = 1024;
}  // namespace tavrinel::platform
