#pragma once

// The installed applications and the opening of applications and web addresses. On the Mac the
// applications are bundles in the application folders and `/usr/bin/open` opens them; on Linux
// they are the desktop entries that menus show, and GIO launches them and the default handler
// of an address (never through a shell).

#include <memory>
#include <string>
#include <vector>

namespace tavrinel::platform {

// One application as a source finds it: its display name and the path that reaches it.
struct FoundApplication {
  std::string name;
  std::string path;
  bool operator==(const FoundApplication&) const = default;
};

class ApplicationSource {
 public:
  virtual ~ApplicationSource() = default;
  // Every application found, in the order found; duplicates may occur. Blocks on the file
  // system; never fails (unreadable places are passed over).
  virtual std::vector<FoundApplication> applications() = 0;
};

// The desktop entries of the XDG application folders ($XDG_DATA_HOME/applications, then each of
// $XDG_DATA_DIRS): an entry id found in an earlier folder hides the same id in later ones;
// entries that are hidden, not shown in menus (NoDisplay, OnlyShowIn/NotShowIn), not
// applications, without a Name in UTF-8 or whose TryExec is missing are left out, and so is the
// helper's own entry (`own_entry_id`). Each is named by its (localized) Name; its path is the
// desktop file's path. Last comes the desktop's default file manager, when one is set and named.
std::unique_ptr<ApplicationSource> make_desktop_entry_source(std::string own_entry_id);

class Opener {
 public:
  virtual ~Opener() = default;
  // Launches the application at `path` (a desktop file on Linux); false when it could not be.
  virtual bool open_application(const std::string& path) = 0;
  // Opens the address with the desktop's default handler for its scheme; false when none could
  // be started.
  virtual bool open_address(const std::string& address) = 0;
};

// GIO's desktop-app-info launch for applications and its default-handler launch for addresses.
std::unique_ptr<Opener> make_gio_opener();

}  // namespace tavrinel::platform
