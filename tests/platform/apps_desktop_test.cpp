// The catalogue on a real Linux desktop: desktop entries of fixture XDG folders through the
// desktop-entry source, opening an entry and an address through GIO (a script that writes what
// it was started with), and icons from a fixture icon theme through `tavrinel_app_icon`. HOME
// and every XDG variable point into a temporary folder. GLib reads the XDG folders once per
// process, so each test needs a process of its own, as ctest runs them.

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <glib.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "platform/app_icon/app_icon.h"
#include "platform/applications/applications.h"
#include "src/app_names.h"
#include "src/apps.h"
#include "tests/e2e/temp_home.h"

namespace tavrinel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

void write_file(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

// A square PNG of one colour with the given alpha.
void write_png(const fs::path& path, int size, guint32 rgba) {
  fs::create_directories(path.parent_path());
  GdkPixbuf* image = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, size, size);
  gdk_pixbuf_fill(image, rgba);
  ASSERT_TRUE(gdk_pixbuf_save(image, path.c_str(), "png", nullptr, nullptr));
  g_object_unref(image);
}

struct Decoded {
  int width = 0;
  int height = 0;
  bool alpha = false;
  std::array<int, 4> centre{};  // R, G, B, A of the middle pixel
};

// Decodes the icon text as the phone does: base64, then PNG.
std::optional<Decoded> decode_icon(const char* text) {
  if (text == nullptr) {
    return std::nullopt;
  }
  gsize length = 0;
  guchar* png = g_base64_decode(text, &length);
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  const bool loaded = gdk_pixbuf_loader_write(loader, png, length, nullptr) &&
                      gdk_pixbuf_loader_close(loader, nullptr);
  g_free(png);
  std::optional<Decoded> decoded;
  if (loaded) {
    GdkPixbuf* image = gdk_pixbuf_loader_get_pixbuf(loader);
    Decoded d;
    d.width = gdk_pixbuf_get_width(image);
    d.height = gdk_pixbuf_get_height(image);
    d.alpha = gdk_pixbuf_get_has_alpha(image);
    const guchar* pixel = gdk_pixbuf_get_pixels(image) +
                          (d.height / 2) * gdk_pixbuf_get_rowstride(image) +
                          (d.width / 2) * gdk_pixbuf_get_n_channels(image);
    for (int i = 0; i < 4 && i < gdk_pixbuf_get_n_channels(image); ++i) {
      d.centre[i] = pixel[i];
    }
    decoded = d;
  }
  g_object_unref(loader);
  return decoded;
}

std::string icon_text(const std::string& path, std::int32_t size = 64) {
  char* icon = tavrinel_app_icon(path.c_str(), size);
  std::string text = icon != nullptr ? icon : "";
  tavrinel_free(icon);
  return text;
}

class DesktopApps : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const std::string& entry : home_.environment()) {
      const auto equals = entry.find('=');
      ::setenv(entry.substr(0, equals).c_str(), entry.substr(equals + 1).c_str(), 1);
    }
    ::setenv("XDG_DATA_DIRS", system().c_str(), 1);
    ::setenv("XDG_CONFIG_DIRS", (home_.path() / "etc-xdg").c_str(), 1);
    ::setenv("LANGUAGE", "de", 1);
    ::unsetenv("XDG_CURRENT_DESKTOP");
    ::setenv("GSETTINGS_BACKEND", "memory", 1);

    write_file(writer(), "#!/bin/sh\nname=$1\nshift\nfor a; do printf '%s\\n' \"$a\"; done > \"" +
                             out("").string() + "$name.tmp\" && mv \"" + out("").string() +
                             "$name.tmp\" \"" + out("").string() + "$name\"\n");
    ::chmod(writer().c_str(), 0755);

    const std::string exec = "Exec=" + writer().string();
    entry(user(), "shown.desktop", "Name=Shown App\nIcon=fixture-png\n" + exec + " shown\n");
    entry(user(), "hidden.desktop", "Name=Hidden App\nHidden=true\n" + exec + " hidden\n");
    entry(user(), "nodisplay.desktop", "Name=Not In Menus\nNoDisplay=true\n" + exec + " x\n");
    entry(user(), "localized.desktop",
          "Name=Plain Name\nName[de]=Übersetzter Name\nIcon=fixture-svg\n" + exec + " l\n");
    entry(user(), "noicon.desktop", "Name=No Icon\n" + exec + " n\n");
    entry(user(), "missingicon.desktop", "Name=Missing Icon\nIcon=no-such-icon\n" + exec + " m\n");
    entry(user(), std::string(kDesktopEntryId), "Name=Tavrinel Helper\n" + exec);
    entry(user(), "tryexec.desktop", "Name=Not Installed\nTryExec=/nonexistent/tool\n" + exec);
    entry(user(), "sub/nested.desktop", "Name=Nested App\n" + exec + " nested\n");
    entry(user(), "gone.desktop", "Name=Gone\nHidden=true\n" + exec);
    write_file(user() / "link.desktop",
               "[Desktop Entry]\nType=Link\nName=A Link\nURL=https://example.com/\n");
    write_file(user() / "broken.desktop", "not a desktop entry\n");
    // Without a Name in UTF-8 an entry names nothing, whatever its translations say.
    entry(user(), "unnamed.desktop", exec + " u\n");
    entry(user(), "translated-only.desktop", "Name[de]=Nur übersetzt\n" + exec + " t\n");
    entry(user(), "latin1.desktop", "Name=Caf\xE9\n" + exec + " c\n");
    entry(user(), "latin1-translated.desktop",
          "Name=Caf\xE9\nName[de]=G\xC3\xBCltig\n" + exec + " g\n");
    entry(system() / "applications", "shown.desktop", "Name=System Copy\n" + exec + " s\n");
    entry(system() / "applications", "gone.desktop", "Name=Gone\n" + exec + " gone\n");
    entry(system() / "applications", "sysonly.desktop", "Name=system only\n" + exec + " y\n");
    entry(system() / "applications", "files.desktop",
          "Name=Files\nNoDisplay=true\nMimeType=inode/directory;\n" + exec + " files %U\n");
    entry(system() / "applications", "browser.desktop",
          "Name=Browser\nNoDisplay=true\nMimeType=x-scheme-handler/https;\n" + exec + " url %u\n");
    write_file(home_.path() / ".config" / "mimeapps.list",
               "[Default Applications]\ninode/directory=files.desktop\n"
               "x-scheme-handler/https=browser.desktop\n");

    // The fixture icon theme: a 48-pixel PNG, a scalable SVG and the generic application icon.
    const fs::path theme = system() / "icons" / "hicolor";
    write_file(theme / "index.theme",
               "[Icon Theme]\nName=Hicolor\nDirectories=48x48/apps,scalable/apps\n\n"
               "[48x48/apps]\nSize=48\nType=Threshold\n\n"
               "[scalable/apps]\nSize=128\nMinSize=1\nMaxSize=512\nType=Scalable\n");
    write_png(theme / "48x48" / "apps" / "fixture-png.png", 48, 0xFF000080);
    write_png(theme / "48x48" / "apps" / "application-x-executable.png", 48, 0x00FF00FF);
    write_file(theme / "scalable" / "apps" / "fixture-svg.svg",
               "<svg xmlns='http://www.w3.org/2000/svg' width='16' height='16'>"
               "<rect width='16' height='16' fill='#0000ff'/></svg>");
  }

  fs::path user() const { return home_.path() / ".local" / "share" / "applications"; }
  fs::path system() const { return home_.path() / "system"; }
  fs::path writer() const { return home_.path() / "writer.sh"; }
  fs::path out(const std::string& name) const { return home_.path() / ("out-" + name); }

  static void entry(const fs::path& folder, const std::string& name, const std::string& body) {
    write_file(folder / name, "[Desktop Entry]\nType=Application\n" + body + "\n");
  }

  // The lines the writer script was started with, once it has run.
  std::optional<std::vector<std::string>> started(const std::string& name) const {
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (!fs::exists(out(name))) {
      if (std::chrono::steady_clock::now() > until) {
        return std::nullopt;
      }
      std::this_thread::sleep_for(20ms);
    }
    std::ifstream file(out(name));
    std::vector<std::string> lines;
    for (std::string line; std::getline(file, line);) {
      lines.push_back(line);
    }
    return lines;
  }

  std::string path_of(const std::vector<AppEntry>& entries, const std::string& name) {
    for (const auto& e : entries) {
      if (e.name == name) {
        return e.path;
      }
    }
    return "";
  }

  test::TempHome home_;
};

TEST_F(DesktopApps, TheCatalogueListsTheEntriesMenusShow) {
  Catalogue catalogue(platform::make_desktop_entry_source(std::string(kDesktopEntryId)),
                      platform::make_gio_opener(), IconDrawing{tavrinel_app_icon, tavrinel_free});
  const auto entries = catalogue.list_apps();
  ASSERT_TRUE(entries);
  std::vector<std::string> names;
  for (const auto& e : *entries) {
    names.push_back(e.name);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"Files", "Missing Icon", "Nested App", "No Icon",
                                             "Shown App", "system only", "Übersetzter Name"}));
  EXPECT_EQ(path_of(*entries, "Shown App"), (user() / "shown.desktop").string());
  EXPECT_EQ(path_of(*entries, "Files"), (system() / "applications" / "files.desktop").string());
  for (const auto& e : *entries) {
    EXPECT_EQ(e.id, app_id(e.path));
  }
}

// A translation of Name that is empty or not UTF-8 names nothing: the entry is listed by its
// Name, in every language, as for a language it has no translation for.
TEST_F(DesktopApps, AnEmptyOrBrokenTranslationFallsBackToTheName) {
  const std::string exec = "Exec=" + writer().string();
  entry(user(), "empty-translation.desktop", "Name=Shown\nName[de]=\n" + exec + " e\n");
  entry(user(), "broken-translation.desktop",
        "Name=Plain Only\nName[de]=Caf\xE9\n" + exec + " b\n");
  for (const char* language : {"C", "de"}) {
    SCOPED_TRACE(language);
    ::setenv("LANGUAGE", language, 1);
    std::vector<std::string> names;
    for (const auto& found :
         platform::make_desktop_entry_source(std::string(kDesktopEntryId))->applications()) {
      names.push_back(found.name);
    }
    for (const char* name : {"Shown", "Plain Only"}) {
      EXPECT_EQ(std::count(names.begin(), names.end(), name), 1) << name;
    }
  }
}

// Entries reached through symbolic links (as packaged applications export theirs) take their id
// from the link's own name: a user's linked override hides the system entry, a linked entry
// with Hidden=true hides it too, and the helper's own entry stays out when it is a link.
TEST_F(DesktopApps, EntriesThatAreSymbolicLinksKeepTheIdOfTheirName) {
  const fs::path exports = home_.path() / "exports" / "deep" / "share";
  const std::string exec = "Exec=" + writer().string();
  entry(exports, "override.desktop", "Name=User Override\n" + exec + " o\n");
  entry(exports, "hide.desktop", "Name=Hidden Override\nHidden=true\n" + exec + " h\n");
  entry(exports, "own.desktop", "Name=Tavrinel Helper\n" + exec + " own\n");
  entry(system() / "applications", "override.desktop", "Name=System Version\n" + exec + " v\n");
  entry(system() / "applications", "hide.desktop", "Name=Should Be Hidden\n" + exec + " x\n");
  fs::create_symlink(exports / "override.desktop", user() / "override.desktop");
  fs::create_symlink(exports / "hide.desktop", user() / "hide.desktop");
  fs::remove(user() / std::string(kDesktopEntryId));
  fs::create_symlink(exports / "own.desktop", user() / std::string(kDesktopEntryId));

  const auto found =
      platform::make_desktop_entry_source(std::string(kDesktopEntryId))->applications();
  std::vector<std::string> names;
  for (const auto& application : found) {
    names.push_back(application.name);
  }
  EXPECT_NE(std::find(names.begin(), names.end(), "User Override"), names.end());
  for (const char* hidden :
       {"System Version", "Hidden Override", "Should Be Hidden", "Tavrinel Helper"}) {
    EXPECT_EQ(std::find(names.begin(), names.end(), hidden), names.end()) << hidden;
  }
  for (const auto& application : found) {
    if (application.name == "User Override") {
      EXPECT_EQ(application.path, (user() / "override.desktop").string());
    }
  }
}

TEST_F(DesktopApps, OpenStartsTheEntryAndUrlStartsTheDefaultHandlerWithTheSerialisedAddress) {
  Catalogue catalogue(platform::make_desktop_entry_source(std::string(kDesktopEntryId)),
                      platform::make_gio_opener(), IconDrawing{tavrinel_app_icon, tavrinel_free});
  EXPECT_EQ(catalogue.open_app(app_id((user() / "shown.desktop").string())), std::nullopt);
  EXPECT_EQ(started("shown"), std::vector<std::string>{});

  EXPECT_EQ(catalogue.open_url("HTTPS://Example.COM/a b/../c?d e#f"), std::nullopt);
  EXPECT_EQ(started("url"), std::vector<std::string>{"https://example.com/c?d%20e#f"});

  // An entry that is gone since the list was made cannot be launched.
  fs::remove(user() / "sub" / "nested.desktop");
  EXPECT_EQ(catalogue.open_app(app_id((user() / "sub" / "nested.desktop").string())),
            OpenReason::Failed);
}

TEST_F(DesktopApps, IconsAre64PixelPngsWithAlphaFromTheIconTheme) {
  const std::string shown = icon_text((user() / "shown.desktop").string());
  EXPECT_EQ(shown.find_first_of("\r\n"), std::string::npos);
  const auto png = decode_icon(shown.c_str());
  ASSERT_TRUE(png);
  EXPECT_EQ(png->width, 64);
  EXPECT_EQ(png->height, 64);
  EXPECT_TRUE(png->alpha);
  EXPECT_EQ(png->centre, (std::array<int, 4>{0xFF, 0, 0, 0x80}));

  const auto svg = decode_icon(icon_text((user() / "localized.desktop").string()).c_str());
  ASSERT_TRUE(svg);
  EXPECT_EQ(svg->width, 64);
  EXPECT_EQ(svg->centre, (std::array<int, 4>{0, 0, 0xFF, 0xFF}));

  // No icon, a missing icon and a path that does not exist all get the generic icon.
  const std::string generic = icon_text("/nonexistent/application.desktop");
  const auto generic_png = decode_icon(generic.c_str());
  ASSERT_TRUE(generic_png);
  EXPECT_EQ(generic_png->centre, (std::array<int, 4>{0, 0xFF, 0, 0xFF}));
  EXPECT_EQ(icon_text((user() / "noicon.desktop").string()), generic);
  EXPECT_EQ(icon_text((user() / "missingicon.desktop").string()), generic);

  // A link to an entry gives the entry's icon.
  fs::create_symlink(user() / "shown.desktop", home_.path() / "link-to-shown");
  EXPECT_EQ(icon_text((home_.path() / "link-to-shown").string()), shown);

  // Sizes out of range give none; the largest is drawn.
  for (const std::int32_t size : {0, -1, 1025, INT32_MAX, INT32_MIN}) {
    EXPECT_EQ(tavrinel_app_icon("/nonexistent", size), nullptr) << size;
  }
  EXPECT_EQ(tavrinel_app_icon(nullptr, 64), nullptr);
  const auto largest = decode_icon(icon_text("/nonexistent", 1024).c_str());
  ASSERT_TRUE(largest);
  EXPECT_EQ(largest->width, 1024);
  tavrinel_free(nullptr);
}

TEST_F(DesktopApps, TheCatalogueFetchesIconsThroughTheCInterfaceFromAnyThread) {
  Catalogue catalogue(platform::make_desktop_entry_source(std::string(kDesktopEntryId)),
                      platform::make_gio_opener(), IconDrawing{tavrinel_app_icon, tavrinel_free});
  const std::string id = app_id((user() / "shown.desktop").string());
  std::vector<std::thread> threads;
  std::vector<std::optional<std::string>> icons(4);
  for (std::size_t i = 0; i < icons.size(); ++i) {
    threads.emplace_back([&, i] { icons[i] = catalogue.fetch_app_icon(id); });
  }
  for (auto& thread : threads) {
    thread.join();
  }
  for (const auto& icon : icons) {
    ASSERT_TRUE(icon);
    EXPECT_EQ(decode_icon(icon->c_str())->centre, (std::array<int, 4>{0xFF, 0, 0, 0x80}));
  }
}

}  // namespace
}  // namespace tavrinel
