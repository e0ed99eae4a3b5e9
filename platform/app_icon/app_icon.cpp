/*
 * Turns a path into the base64 text of a square PNG icon. The path gives an icon name, the name is
 * looked up through the icon themes, and the file found is scaled and centred on a transparent
 * canvas, which is then encoded. If that fails, the generic themed icon is tried, and after it a
 * plain shape is drawn, so a missing icon still yields a picture. Environment, desktop settings
 * and theme indexes are read anew on each call. The caller owns the returned text and gives it
 * back through tavrinel_free.
 */
#include "platform/app_icon/app_icon.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gio/gio.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace {

namespace fs = std::filesystem;

// The icon a path without one of its own gets, and what a folder gets.
constexpr const char* kGenericIcon = "application-x-executable";
constexpr const char* kFolderIcon = "folder";
constexpr const char* kFallbackTheme = "hicolor";
// The order matters: between equally close files of one folder, the earlier extension wins.
constexpr std::string_view kExtensions[] = {".png", ".svg", ".xpm"};

std::string environment(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

// Empty parts are dropped, so "a::b:" gives "a" and "b".
std::vector<std::string> split(std::string_view text, char separator) {
  std::vector<std::string> parts;
  while (!text.empty()) {
    const std::size_t end = text.find(separator);
    if (end != 0) {
      parts.emplace_back(text.substr(0, end));
    }
    if (end == std::string_view::npos) {
      break;
    }
    text.remove_prefix(end + 1);
  }
  return parts;
}

// Where icon themes live: ~/.icons, $XDG_DATA_HOME/icons, each $XDG_DATA_DIRS/icons.
std::vector<fs::path> icon_bases() {
  // Earlier bases take precedence, both for a theme's index and for icons that fit equally well.
  std::vector<fs::path> bases;
  const std::string home = environment("HOME");
  if (!home.empty()) {
    bases.push_back(fs::path(home) / ".icons");
  }
  const std::string data_home = environment("XDG_DATA_HOME");
  if (!data_home.empty()) {
    bases.push_back(fs::path(data_home) / "icons");
  } else if (!home.empty()) {
    bases.push_back(fs::path(home) / ".local/share/icons");
  }
  std::string data_dirs = environment("XDG_DATA_DIRS");
  if (data_dirs.empty()) {
    data_dirs = "/usr/local/share:/usr/share";
  }
  for (const std::string& dir : split(data_dirs, ':')) {
    bases.push_back(fs::path(dir) / "icons");
  }
  return bases;
}

// The user's icon theme where the desktop's settings name one.
std::optional<std::string> configured_theme() {
  // The default source is borrowed and not released here, while the schema looked up in it is
  // owned and must be.
  GSettingsSchemaSource* source = g_settings_schema_source_get_default();
  if (source == nullptr) {
    return std::nullopt;
  }
  GSettingsSchema* schema =
      g_settings_schema_source_lookup(source, "org.gnome.desktop.interface", TRUE);
  if (schema == nullptr) {
    return std::nullopt;
  }
  std::optional<std::string> theme;
  // GSettings aborts the process on a missing schema or key, so both are looked up before any
  // value is read.
  if (g_settings_schema_has_key(schema, "icon-theme")) {
    GSettings* settings = g_settings_new_full(schema, nullptr, nullptr);
    gchar* name = g_settings_get_string(settings, "icon-theme");
    if (name != nullptr && name[0] != '\0') {
      theme = name;
    }
    g_free(name);
    g_object_unref(settings);
  }
  g_settings_schema_unref(schema);
  return theme;
}

// One icon folder of a theme, with its path relative to the theme's folder. Sizes are multiplied
// by scale before they are compared with the wanted pixels, so size 24 at scale 2 serves 48.
struct ThemeDirectory {
  std::string path;
  int size = 0;
  int scale = 1;
  int min_size = 0;
  int max_size = 0;
  int threshold = 2;
  std::string type = "Threshold";

  // How far this directory's icons are from the wanted size (0: they fit).
  int distance(int wanted) const {
    if (type == "Fixed") {
      return std::abs(size * scale - wanted);
    }
    if (type == "Scalable") {
      if (wanted < min_size * scale) {
        return min_size * scale - wanted;
      }
      return wanted > max_size * scale ? wanted - max_size * scale : 0;
    }
    // The threshold decides whether icons fit, but a misfit is measured from min_size or max_size.
    // With size, minimum and maximum 48 and threshold 2, a wanted 50 gives 0, 64 gives 16 and 40
    // gives 8. A type other than Fixed or Scalable is treated this way too.
    if (wanted < (size - threshold) * scale) {
      return min_size * scale - wanted;
    }
    return wanted > (size + threshold) * scale ? wanted - max_size * scale : 0;
  }
};

// Each directory is tried below each root, so a base can add icons to a theme whose index lies in
// another.
struct Theme {
  std::vector<fs::path> roots;  // the theme's folder in each base that has it
  std::vector<ThemeDirectory> directories;
  std::vector<std::string> parents;
};

int key_int(GKeyFile* file, const char* group, const char* key, int fallback) {
  // Zero is both a valid value and what GLib returns on failure, so only the error tells them
  // apart.
  GError* error = nullptr;
  const int value = g_key_file_get_integer(file, group, key, &error);
  if (error != nullptr) {
    g_error_free(error);
    return fallback;
  }
  return value;
}

std::optional<Theme> load_theme(const std::string& name, const std::vector<fs::path>& bases) {
  Theme theme;
  GKeyFile* index = nullptr;
  for (const fs::path& base : bases) {
    const fs::path root = base / name;
    std::error_code error;
    if (!fs::is_directory(root, error)) {
      continue;
    }
    theme.roots.push_back(root);
    // The first index that loads describes the theme; later folders still count as roots. Without
    // any index the theme is treated as not installed.
    if (index == nullptr) {
      GKeyFile* file = g_key_file_new();
      if (g_key_file_load_from_file(file, (root / "index.theme").c_str(), G_KEY_FILE_NONE,
                                    nullptr)) {
        index = file;
      } else {
        g_key_file_free(file);
      }
    }
  }
  if (index == nullptr) {
    return std::nullopt;
  }
  constexpr const char* kGroup = "Icon Theme";
  gchar* directories = g_key_file_get_string(index, kGroup, "Directories", nullptr);
  for (const std::string& dir : split(directories != nullptr ? directories : "", ',')) {
    if (!g_key_file_has_group(index, dir.c_str())) {
      continue;
    }
    ThemeDirectory entry;
    entry.path = dir;
    entry.size = key_int(index, dir.c_str(), "Size", 0);
    entry.scale = key_int(index, dir.c_str(), "Scale", 1);
    // The size must be read before the limits, as it is their default.
    entry.min_size = key_int(index, dir.c_str(), "MinSize", entry.size);
    entry.max_size = key_int(index, dir.c_str(), "MaxSize", entry.size);
    entry.threshold = key_int(index, dir.c_str(), "Threshold", 2);
    if (gchar* type = g_key_file_get_string(index, dir.c_str(), "Type", nullptr)) {
      entry.type = type;
      g_free(type);
    }
    theme.directories.push_back(std::move(entry));
  }
  g_free(directories);
  gchar* inherits = g_key_file_get_string(index, kGroup, "Inherits", nullptr);
  // The parts are copies, so the GLib string can be freed right after.
  theme.parents = split(inherits != nullptr ? inherits : "", ',');
  g_free(inherits);
  g_key_file_free(index);
  return theme;
}

// The file of the icon in one theme: an exact fit if there is one, else the closest size.
std::optional<fs::path> lookup_in_theme(const Theme& theme, const std::string& icon, int size) {
  std::optional<fs::path> closest;
  int closest_distance = std::numeric_limits<int>::max();
  for (const ThemeDirectory& dir : theme.directories) {
    for (const fs::path& root : theme.roots) {
      for (const std::string_view extension : kExtensions) {
        // The extension is appended, not replaced: replacing it would turn "org.example.App" into
        // "org.example.png".
        const fs::path file = root / dir.path / (icon + std::string(extension));
        std::error_code error;
        if (!fs::is_regular_file(file, error)) {
          continue;
        }
        const int distance = dir.distance(size);
        // Only a strictly smaller distance replaces the choice, so the first of equals stays. For
        // a wanted 64, fixed folders of 48 and 128 are 16 and 64 away, and the 48 is taken.
        if (distance < closest_distance) {
          closest = file;
          closest_distance = distance;
        }
      }
    }
  }
  return closest;
}

// The freedesktop icon theme lookup: the user's theme and the themes it inherits from, then
// hicolor, then the unthemed pixmaps.
std::optional<fs::path> find_icon(const std::string& icon, int size) {
  if (icon.empty()) {
    return std::nullopt;
  }
  // An absolute path is taken as it stands or not at all; no theme is searched for it.
  if (fs::path(icon).is_absolute()) {
    std::error_code error;
    return fs::is_regular_file(icon, error) ? std::optional<fs::path>(icon) : std::nullopt;
  }
  const std::vector<fs::path> bases = icon_bases();
  std::vector<std::string> pending;
  if (auto theme = configured_theme()) {
    pending.push_back(*theme);
  }
  pending.emplace_back(kFallbackTheme);
  // Themes may inherit from each other in a circle or share a parent; each name is handled once,
  // which also ends the loop.
  std::set<std::string> visited;
  while (!pending.empty()) {
    const std::string name = pending.front();
    // Taking from the front and putting parents back there searches depth first. If A inherits B
    // and C, the list goes from A, hicolor to B, C, hicolor, and B's own parents then come before
    // C.
    pending.erase(pending.begin());
    if (!visited.insert(name).second) {
      continue;
    }
    const auto theme = load_theme(name, bases);
    if (!theme) {
      continue;
    }
    if (auto file = lookup_in_theme(*theme, icon, size)) {
      return file;
    }
    // Parents come before the remaining fallbacks, in their order.
    pending.insert(pending.begin(), theme->parents.begin(), theme->parents.end());
  }
  std::vector<fs::path> pixmaps;
  for (const std::string& dir :
       split(environment("XDG_DATA_DIRS").empty() ? "/usr/local/share:/usr/share"
                                                  : environment("XDG_DATA_DIRS"),
             ':')) {
    // Pixmaps have no sizes to compare, so the first file found is taken and scaled later.
    for (const std::string_view extension : kExtensions) {
      const fs::path file = fs::path(dir) / "pixmaps" / (icon + std::string(extension));
      std::error_code error;
      if (fs::is_regular_file(file, error)) {
        return file;
      }
    }
  }
  return std::nullopt;
}

// The icon name a file asks for: a desktop entry's Icon, a folder's icon, else none.
std::string icon_name_for(const std::string& path) {
  std::error_code error;
  // Folders are tested first, so one whose name ends in ".desktop" still gets the folder icon.
  if (fs::is_directory(path, error)) {
    return kFolderIcon;
  }
  if (!path.ends_with(".desktop")) {
    // An empty name finds no icon, which sends the caller on to the generic one.
    return {};
  }
  GKeyFile* entry = g_key_file_new();
  std::string icon;
  if (g_key_file_load_from_file(entry, path.c_str(), G_KEY_FILE_NONE, nullptr)) {
    if (gchar* name = g_key_file_get_string(entry, "Desktop Entry", "Icon", nullptr)) {
      icon = name;
      g_free(name);
    }
  }
  g_key_file_free(entry);
  return icon;
}

// A square canvas of the size, fully transparent.
GdkPixbuf* blank_canvas(int size) {
  GdkPixbuf* canvas = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, size, size);
  // A new pixbuf's memory is not initialised, so it must be cleared before an icon is blended onto
  // it.
  if (canvas != nullptr) {
    gdk_pixbuf_fill(canvas, 0x00000000);
  }
  return canvas;
}

// Icon files larger than this are not read.
constexpr std::uintmax_t kMaxIconFileBytes = 16 * 1024 * 1024;

// Scales the image being loaded to fit size × size, keeping its aspect.
void fit_size(GdkPixbufLoader* loader, int width, int height, gpointer wanted) {
  // This points at a local of load_scaled, which stays alive while the loader emits its signal.
  const int size = *static_cast<int*>(wanted);
  if (width <= 0 || height <= 0) {
    return;
  }
  // The tighter side sets the scale: 200 × 100 into 64 gives 0.32, so 64 × 32. The floor of 1
  // keeps a very thin image, such as 1000 × 1, from rounding to no height.
  const double scale =
      std::min(static_cast<double>(size) / width, static_cast<double>(size) / height);
  gdk_pixbuf_loader_set_size(loader, std::max(1, static_cast<int>(width * scale + 0.5)),
                             std::max(1, static_cast<int>(height * scale + 0.5)));
}

// Reads an icon file scaled to fit. The loader is chosen by the file's extension, as icon
// themes name their files, so no MIME database is needed; other files are left to gdk-pixbuf.
GdkPixbuf* load_scaled(const fs::path& file, int size) {
  const std::string extension = file.extension().string();
  const char* type = extension == ".png"   ? "png"
                     : extension == ".svg" ? "svg"
                     : extension == ".xpm" ? "xpm"
                                           : nullptr;
  if (type == nullptr) {
    // An absolute Icon path can lead here with an extension such as ".jpg", or ".PNG", as the
    // comparison is case-sensitive.
    return gdk_pixbuf_new_from_file_at_scale(file.c_str(), size, size, TRUE, nullptr);
  }
  std::error_code error;
  // The length is checked first because the whole file is then read into memory.
  const std::uintmax_t length = fs::file_size(file, error);
  if (error || length > kMaxIconFileBytes) {
    return nullptr;
  }
  gchar* bytes = nullptr;
  gsize read = 0;
  if (!g_file_get_contents(file.c_str(), &bytes, &read, nullptr)) {
    return nullptr;
  }
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type(type, nullptr);
  GdkPixbuf* image = nullptr;
  // There is no loader where gdk-pixbuf has no module for the type, as on a system without SVG
  // support.
  if (loader != nullptr) {
    int wanted = size;
    // Connected before the first write, since the size is announced as soon as the header is read.
    g_signal_connect(loader, "size-prepared", G_CALLBACK(fit_size), &wanted);
    const bool written =
        gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(bytes), read, nullptr);
    // A loader must be closed before its last reference goes, even after a failed write, so the
    // close is not made to depend on the write. Closing also completes the decoding.
    const bool closed = gdk_pixbuf_loader_close(loader, nullptr);
    if (written && closed && gdk_pixbuf_loader_get_pixbuf(loader) != nullptr) {
      // The loader owns its pixbuf; the extra reference keeps the image alive once the loader is
      // released.
      image = GDK_PIXBUF(g_object_ref(gdk_pixbuf_loader_get_pixbuf(loader)));
    }
    g_object_unref(loader);
  }
  g_free(bytes);
  return image;
}

// The icon file scaled to fit the canvas, centred; false when it cannot be read.
bool draw_file(GdkPixbuf* canvas, const fs::path& file, int size) {
  GdkPixbuf* image = load_scaled(file, size);
  if (image == nullptr) {
    return false;
  }
  // The drawn area must lie within the canvas, even if a loader did not keep to the requested
  // size. A 64 × 32 image on a 64 canvas lands at x 0, y 16.
  const int width = std::min(gdk_pixbuf_get_width(image), size);
  const int height = std::min(gdk_pixbuf_get_height(image), size);
  const int x = (size - width) / 2;
  const int y = (size - height) / 2;
  gdk_pixbuf_composite(image, canvas, x, y, width, height, x, y, 1.0, 1.0, GDK_INTERP_BILINEAR,
                       255);
  g_object_unref(image);
  return true;
}

// The built-in generic icon, for a desktop without any icon theme: a grey rounded square.
void draw_generic(GdkPixbuf* canvas, int size) {
  const int channels = gdk_pixbuf_get_n_channels(canvas);
  const int stride = gdk_pixbuf_get_rowstride(canvas);
  guchar* pixels = gdk_pixbuf_get_pixels(canvas);
  const int margin = size / 8;
  const int radius = size / 6;
  const auto inside = [&](int x, int y) {
    // A pixel is inside when it lies within the radius of the nearest point of an inner square,
    // which rounds the corners. At size 48, margin 6 and radius 8 make that square 14 to 33: (6,
    // 20) is 8 away and filled, (6, 6) is about 11.3 away and left clear. For sizes from 1 up,
    // left never exceeds right, as std::clamp requires.
    const int left = margin + radius;
    const int right = size - 1 - margin - radius;
    const int cx = std::clamp(x, left, right);
    const int cy = std::clamp(y, left, right);
    const long dx = x - cx;
    const long dy = y - cy;
    return x >= margin && x < size - margin && y >= margin && y < size - margin &&
           dx * dx + dy * dy <= static_cast<long>(radius) * radius;
  };
  for (int y = 0; y < size; ++y) {
    for (int x = 0; x < size; ++x) {
      if (inside(x, y)) {
        // Rows are stepped by the stride, which may include padding beyond the pixels.
        guchar* pixel = pixels + static_cast<std::ptrdiff_t>(y) * stride + x * channels;
        pixel[0] = pixel[1] = pixel[2] = 0x8E;
        pixel[3] = 0xFF;
      }
    }
  }
}

char* png_base64(GdkPixbuf* canvas) {
  gchar* png = nullptr;
  gsize length = 0;
  if (!gdk_pixbuf_save_to_buffer(canvas, &png, &length, "png", nullptr, nullptr)) {
    return nullptr;
  }
  gchar* text = g_base64_encode(reinterpret_cast<const guchar*>(png), length);
  g_free(png);
  // GLib's text is copied with strdup because tavrinel_free releases with free, not g_free.
  char* result = text != nullptr ? strdup(text) : nullptr;
  g_free(text);
  return result;
}

char* app_icon_png_base64(const char* path, int size) {
  std::string resolved = path;
  // Links are followed, so a link to a desktop entry is judged by its target's name. A path that
  // does not resolve is used as given.
  if (char* real = realpath(path, nullptr)) {
    resolved = real;
    free(real);
  }
  GdkPixbuf* canvas = blank_canvas(size);
  if (canvas == nullptr) {
    return nullptr;
  }
  bool drawn = false;
  // A file that is found but cannot be drawn also moves on to the generic icon; draw_file leaves
  // the canvas untouched when it fails.
  for (const std::string& icon : {icon_name_for(resolved), std::string(kGenericIcon)}) {
    if (const auto file = find_icon(icon, size)) {
      drawn = draw_file(canvas, *file, size);
      if (drawn) {
        break;
      }
    }
  }
  if (!drawn) {
    draw_generic(canvas, size);
  }
  char* text = png_base64(canvas);
  g_object_unref(canvas);
  return text;
}

}  // namespace

extern "C" char* tavrinel_app_icon(const char* path, int32_t size) {
  // The limits bound the canvas to 1024 × 1024 pixels of four bytes, 4 MiB, and keep zero and
  // negative sizes from the drawing code.
  if (path == nullptr || size < 1 || size > tavrinel::platform::kMaxIconSize) {
    return nullptr;
  }
  // Nothing may cross the C interface.
  try {
    return app_icon_png_base64(path, size);
  } catch (...) {
    return nullptr;
  }
}

extern "C" void tavrinel_free(char* p) {
  free(p);
}
