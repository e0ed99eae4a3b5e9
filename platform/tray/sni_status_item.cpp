// The status item as a StatusNotifierItem on the session bus, with its menu, when it has one,
// exported through dbusmenu (hosts such as GNOME's indicator extension show no menu without one).
// Every method call is answered at once and acted on afterwards: a tray host that waits blocks its
// panel.
//
// The icon is a template image, black on transparent pixels, which no tray host on Linux tints, so
// the item tints it itself: hosts that read an icon theme get a symbolic icon, drawn from the
// template into a theme folder of the item's own and recoloured by the host with its panel's text
// colour; hosts that read only pixels get the template with a light outline, which stays visible
// on dark and light panels alike.

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gio/gio.h>
#include <libdbusmenu-glib/menuitem.h>
#include <libdbusmenu-glib/server.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/tray/status_item.h"
#include "src/error_line.h"

namespace tavrinel::platform {
namespace {

constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kMenuPath = "/MenuBar";
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";

// The item's interface; the Menu property is spliced in only for an item with a menu, so that a
// host without one sends ContextMenu to the item instead of opening an empty menu.
constexpr const char* kIntrospectionHead = R"xml(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconThemePath" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
)xml";
constexpr const char* kMenuProperty = R"xml(    <property name="Menu" type="o" access="read"/>
)xml";
constexpr const char* kIntrospectionTail =
    R"xml(    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewIcon"/>
    <signal name="NewTitle"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
</node>)xml";

// One icon of the item: width, height and ARGB32 pixels in network byte order (none when empty).
struct Pixmap {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> argb;
};

Result<RgbaIcon> decode_png(const std::vector<std::uint8_t>& png) {
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  GError* error = nullptr;
  const bool written = gdk_pixbuf_loader_write(loader, png.data(), png.size(), &error) &&
                       gdk_pixbuf_loader_close(loader, &error);
  GdkPixbuf* pixbuf = written ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
  if (pixbuf == nullptr) {
    std::string message = error ? error->message : "not an image";
    if (error) {
      g_error_free(error);
    }
    if (!written) {
      gdk_pixbuf_loader_close(loader, nullptr);
    }
    g_object_unref(loader);
    return make_error("the status icon does not decode: " + message);
  }
  GdkPixbuf* rgba = gdk_pixbuf_add_alpha(pixbuf, FALSE, 0, 0, 0);
  RgbaIcon out{gdk_pixbuf_get_width(rgba), gdk_pixbuf_get_height(rgba), {}};
  const auto row = static_cast<std::size_t>(out.width) * 4;
  const int stride = gdk_pixbuf_get_rowstride(rgba);
  const guchar* pixels = gdk_pixbuf_read_pixels(rgba);
  out.rgba.reserve(row * out.height);
  for (int y = 0; y < out.height; ++y) {
    const guchar* line = pixels + static_cast<std::size_t>(y) * stride;
    out.rgba.insert(out.rgba.end(), line, line + row);
  }
  g_object_unref(rgba);
  g_object_unref(loader);
  return out;
}

// The item's picture, as given or decoded.
Result<RgbaIcon> picture_of(const StatusItemOptions& options) {
  if (options.icon_rgba) {
    return *options.icon_rgba;
  }
  return decode_png(options.icon_png);
}

// A pixel counts as part of the symbolic icon's shape from half opacity on.
constexpr std::uint8_t kShapeAlpha = 128;

// The template's shape as a symbolic SVG icon: the opaque pixels as rectangles of one path, each
// the same run of pixels on consecutive rows, filled with the colour hosts replace by their text
// colour.
std::string symbolic_svg(const RgbaIcon& icon) {
  struct Run {
    int x, width, top, rows;
  };
  std::vector<Run> done;
  std::vector<Run> open;
  const auto opaque = [&](int x, int y) {
    return icon.rgba[(static_cast<std::size_t>(y) * icon.width + x) * 4 + 3] >= kShapeAlpha;
  };
  for (int y = 0; y <= icon.height; ++y) {
    std::vector<Run> row;
    for (int x = 0; y < icon.height && x < icon.width;) {
      if (!opaque(x, y)) {
        ++x;
        continue;
      }
      const int start = x;
      while (x < icon.width && opaque(x, y)) {
        ++x;
      }
      row.push_back({start, x - start, y, 1});
    }
    std::vector<Run> still_open;
    for (Run& run : row) {
      const auto same = std::find_if(open.begin(), open.end(), [&](const Run& above) {
        return above.x == run.x && above.width == run.width;
      });
      if (same != open.end()) {
        run.top = same->top;
        run.rows = same->rows + 1;
        open.erase(same);
      }
      still_open.push_back(run);
    }
    done.insert(done.end(), open.begin(), open.end());
    open = std::move(still_open);
  }
  std::string path;
  for (const Run& run : done) {
    path += "M" + std::to_string(run.x) + " " + std::to_string(run.top) + "h" +
            std::to_string(run.width) + "v" + std::to_string(run.rows) + "h-" +
            std::to_string(run.width) + "z";
  }
  const std::string width = std::to_string(icon.width);
  const std::string height = std::to_string(icon.height);
  return "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + width + "\" height=\"" + height +
         "\" viewBox=\"0 0 " + width + " " + height + "\"><path fill=\"#bebebe\" d=\"" + path +
         "\"/></svg>\n";
}

// The item's own icon theme folder, "<cache folder>/<id>/icons" as hosts expect of an
// application's folder; empty when there is no cache folder.
std::filesystem::path icon_theme_folder(const std::string& id) {
  const char* cache = g_get_user_cache_dir();
  if (cache == nullptr || *cache == '\0') {
    return {};
  }
  return std::filesystem::path(cache) / id / "icons";
}

// Writes the symbolic icon named `name` into the theme folder's "hicolor" theme, which every
// icon theme falls back to, replacing an older one whole; false when it cannot.
bool write_symbolic_icon(const std::filesystem::path& folder, const std::string& name,
                         const std::string& svg) {
  const std::filesystem::path apps = folder / "hicolor" / "scalable" / "apps";
  std::error_code made;
  std::filesystem::create_directories(apps, made);
  GError* error = nullptr;
  const std::string file = (apps / (name + ".svg")).string();
  if (made ||
      !g_file_set_contents(file.c_str(), svg.data(), static_cast<gssize>(svg.size()), &error)) {
    write_error_line("status item: cannot write its icon to ", file, ": ",
                     made ? made.message() : error->message, "; the tray shows its picture");
    g_clear_error(&error);
    return false;
  }
  return true;
}

class StatusNotifierItem final : public StatusItem {
 public:
  StatusNotifierItem(StatusItemOptions options, Pixmap icon, GDBusConnection* bus)
      : options_(std::move(options)), icon_(std::move(icon)), bus_(bus) {}

  // The symbolic icon hosts find by its name in the theme folder.
  void use_symbolic_icon(std::string name, std::filesystem::path theme_folder) {
    icon_name_ = std::move(name);
    icon_theme_path_ = theme_folder.string();
  }

  ~StatusNotifierItem() override {
    if (watch_ != 0) {
      g_bus_unwatch_name(watch_);
    }
    if (registration_ != 0) {
      g_dbus_connection_unregister_object(bus_, registration_);
    }
    if (owner_ != 0) {
      g_bus_unown_name(owner_);
    }
    if (menu_server_ != nullptr) {
      g_object_unref(menu_server_);
    }
    if (node_ != nullptr) {
      g_dbus_node_info_unref(node_);
    }
    g_object_unref(bus_);
  }

  Result<void> publish() {
    static std::atomic<int> counter{0};
    bus_name_ =
        "org.kde.StatusNotifierItem-" + std::to_string(getpid()) + "-" + std::to_string(++counter);
    GError* error = nullptr;
    const std::string xml =
        std::string(kIntrospectionHead) + (has_menu() ? kMenuProperty : "") + kIntrospectionTail;
    node_ = g_dbus_node_info_new_for_xml(xml.c_str(), &error);
    static const GDBusInterfaceVTable vtable{
        &StatusNotifierItem::on_method, &StatusNotifierItem::on_get_property, nullptr, {}};
    registration_ = g_dbus_connection_register_object(bus_, kItemPath, node_->interfaces[0],
                                                      &vtable, this, nullptr, &error);
    if (registration_ == 0) {
      std::string message = error ? error->message : "cannot export the status item";
      if (error) {
        g_error_free(error);
      }
      return make_error(message);
    }
    if (has_menu()) {
      build_menu();
    }
    owner_ = g_bus_own_name_on_connection(bus_, bus_name_.c_str(), G_BUS_NAME_OWNER_FLAGS_NONE,
                                          nullptr, nullptr, nullptr, nullptr);
    watch_ = g_bus_watch_name_on_connection(
        bus_, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE, &StatusNotifierItem::on_watcher_appeared,
        &StatusNotifierItem::on_watcher_vanished, this, nullptr);
    return {};
  }

 private:
  bool has_menu() const { return !options_.menu.empty(); }

  void build_menu() {
    menu_server_ = dbusmenu_server_new(kMenuPath);
    DbusmenuMenuitem* root = dbusmenu_menuitem_new();
    for (std::size_t i = 0; i < options_.menu.size(); ++i) {
      const StatusMenuItem& entry = options_.menu[i];
      DbusmenuMenuitem* item = dbusmenu_menuitem_new();
      dbusmenu_menuitem_property_set(item, DBUSMENU_MENUITEM_PROP_LABEL, entry.text.c_str());
      dbusmenu_menuitem_property_set_bool(item, DBUSMENU_MENUITEM_PROP_ENABLED, entry.enabled);
      g_object_set_data(G_OBJECT(item), "tavrinel-index", GSIZE_TO_POINTER(i));
      g_signal_connect(item, DBUSMENU_MENUITEM_SIGNAL_ITEM_ACTIVATED,
                       G_CALLBACK(&StatusNotifierItem::on_menu_activated), this);
      dbusmenu_menuitem_child_append(root, item);
      g_object_unref(item);
    }
    dbusmenu_server_set_root(menu_server_, root);
    g_object_unref(root);
  }

  static void on_menu_activated(DbusmenuMenuitem* item, guint, gpointer data) {
    auto* self = static_cast<StatusNotifierItem*>(data);
    const auto index = GPOINTER_TO_SIZE(g_object_get_data(G_OBJECT(item), "tavrinel-index"));
    if (index < self->options_.menu.size() && self->options_.on_menu) {
      // A copy: the handler may end the process or replace the menu.
      const std::string id = self->options_.menu[index].id;
      self->options_.on_menu(id);
    }
  }

  static void on_watcher_appeared(GDBusConnection* bus, const gchar*, const gchar*, gpointer data) {
    auto* self = static_cast<StatusNotifierItem*>(data);
    self->seen_watcher_ = true;
    g_dbus_connection_call(bus, kWatcherName, "/StatusNotifierWatcher", kWatcherName,
                           "RegisterStatusNotifierItem",
                           g_variant_new("(s)", self->bus_name_.c_str()), nullptr,
                           G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, &on_registered, nullptr);
  }

  static void on_registered(GObject* source, GAsyncResult* result, gpointer) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
    if (reply != nullptr) {
      g_variant_unref(reply);
    } else {
      write_error_line("status item: the tray host refused it: ", error ? error->message : "");
      if (error) {
        g_error_free(error);
      }
    }
  }

  static void on_watcher_vanished(GDBusConnection*, const gchar*, gpointer data) {
    auto* self = static_cast<StatusNotifierItem*>(data);
    // Only a host missing at start is reported: one that goes away comes back, and the item
    // registers again then.
    if (!self->seen_watcher_ && !self->said_no_host_) {
      self->said_no_host_ = true;
      write_error_line(
          "no tray host (StatusNotifierWatcher) on the session bus; the status icon appears "
          "when one starts");
      if (self->options_.on_no_host) {
        self->options_.on_no_host();
      }
    }
  }

  static void on_method(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                        const gchar* method, GVariant* parameters,
                        GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<StatusNotifierItem*>(data);
    g_dbus_method_invocation_return_value(invocation, nullptr);
    const std::string name = method;
    if (name == "Scroll") {
      return;
    }
    gint32 x = 0;
    gint32 y = 0;
    g_variant_get(parameters, "(ii)", &x, &y);
    TrayEvent event;
    event.kind = TrayEvent::Kind::Click;
    event.button_up = true;
    event.button = name == "Activate"            ? TrayButton::Left
                   : name == "SecondaryActivate" ? TrayButton::Middle
                                                 : TrayButton::Right;
    if (x != 0 || y != 0) {
      event.icon_rect = PixelRect{static_cast<double>(x), static_cast<double>(y), 1, 1};
    }
    if (self->options_.on_event) {
      self->options_.on_event(event);
    }
  }

  static GVariant* on_get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                   const gchar* property, GError**, gpointer data) {
    auto* self = static_cast<StatusNotifierItem*>(data);
    const std::string name = property;
    if (name == "Category") {
      return g_variant_new_string("ApplicationStatus");
    }
    if (name == "Id") {
      return g_variant_new_string(self->options_.id.c_str());
    }
    if (name == "Title") {
      return g_variant_new_string(self->options_.tooltip.c_str());
    }
    if (name == "Status") {
      return g_variant_new_string("Active");
    }
    if (name == "WindowId") {
      return g_variant_new_int32(0);
    }
    if (name == "IconName") {
      return g_variant_new_string(self->icon_name_.c_str());
    }
    if (name == "IconThemePath") {
      return g_variant_new_string(self->icon_theme_path_.c_str());
    }
    if (name == "IconPixmap") {
      return self->pixmaps();
    }
    if (name == "ToolTip") {
      GVariantBuilder none;
      g_variant_builder_init(&none, G_VARIANT_TYPE("a(iiay)"));
      return g_variant_new("(sa(iiay)ss)", "", &none, self->options_.tooltip.c_str(), "");
    }
    if (name == "ItemIsMenu") {
      return g_variant_new_boolean(FALSE);
    }
    if (name == "Menu" && self->has_menu()) {
      return g_variant_new_object_path(kMenuPath);
    }
    return nullptr;
  }

  GVariant* pixmaps() const {
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE("a(iiay)"));
    if (!icon_.argb.empty()) {
      GVariant* bytes =
          g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, icon_.argb.data(), icon_.argb.size(), 1);
      g_variant_builder_add(&builder, "(ii@ay)", icon_.width, icon_.height, bytes);
    }
    return g_variant_builder_end(&builder);
  }

  StatusItemOptions options_;
  Pixmap icon_;
  std::string icon_name_;        // empty without a symbolic icon
  std::string icon_theme_path_;  // the folder that holds it
  GDBusConnection* bus_;
  std::string bus_name_;
  GDBusNodeInfo* node_ = nullptr;
  guint registration_ = 0;
  guint owner_ = 0;
  guint watch_ = 0;
  DbusmenuServer* menu_server_ = nullptr;
  bool seen_watcher_ = false;
  bool said_no_host_ = false;
};

}  // namespace

std::vector<std::uint8_t> argb32_network_order(const RgbaIcon& icon) {
  std::vector<std::uint8_t> out;
  if (icon.width <= 0 || icon.height <= 0 ||
      icon.rgba.size() != static_cast<std::size_t>(icon.width) * icon.height * 4) {
    return out;
  }
  out.resize(icon.rgba.size());
  for (std::size_t i = 0; i < icon.rgba.size(); i += 4) {
    out[i] = icon.rgba[i + 3];
    out[i + 1] = icon.rgba[i];
    out[i + 2] = icon.rgba[i + 1];
    out[i + 3] = icon.rgba[i + 2];
  }
  return out;
}

RgbaIcon outlined_template_image(const RgbaIcon& icon) {
  if (icon.width <= 0 || icon.height <= 0 ||
      icon.rgba.size() != static_cast<std::size_t>(icon.width) * icon.height * 4) {
    return {};
  }
  // The outline's alpha at a pixel: the most opaque template pixel within the outline's width.
  constexpr int kWidth = 2;
  const auto alpha = [&](int x, int y) {
    return icon.rgba[(static_cast<std::size_t>(y) * icon.width + x) * 4 + 3];
  };
  RgbaIcon out = icon;
  for (int y = 0; y < icon.height; ++y) {
    for (int x = 0; x < icon.width; ++x) {
      int outline = 0;
      for (int dy = -kWidth; dy <= kWidth; ++dy) {
        for (int dx = -kWidth; dx <= kWidth; ++dx) {
          const int nx = x + dx;
          const int ny = y + dy;
          if (dx * dx + dy * dy <= kWidth * kWidth + 1 && nx >= 0 && ny >= 0 && nx < icon.width &&
              ny < icon.height) {
            outline = std::max<int>(outline, alpha(nx, ny));
          }
        }
      }
      // The template's pixel over a white outline pixel.
      std::uint8_t* pixel = &out.rgba[(static_cast<std::size_t>(y) * icon.width + x) * 4];
      const int shape = pixel[3];
      const int under = outline * (255 - shape) / 255;
      const int total = shape + under;
      if (total == 0) {
        continue;
      }
      for (int channel = 0; channel < 3; ++channel) {
        pixel[channel] = static_cast<std::uint8_t>((pixel[channel] * shape + 255 * under) / total);
      }
      pixel[3] = static_cast<std::uint8_t>(total);
    }
  }
  return out;
}

Result<std::unique_ptr<StatusItem>> make_status_notifier_item(StatusItemOptions options) {
  auto picture = picture_of(options);
  if (!picture) {
    return picture.error();
  }
  const RgbaIcon shown = options.template_image ? outlined_template_image(*picture) : *picture;
  Pixmap icon{shown.width, shown.height, argb32_network_order(shown)};
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus == nullptr) {
    std::string message = error ? error->message : "no session bus";
    if (error) {
      g_error_free(error);
    }
    return make_error("the status item needs the session bus: " + message);
  }
  const std::string icon_name = options.id + "-symbolic";
  const std::filesystem::path theme_folder = icon_theme_folder(options.id);
  const bool symbolic = options.template_image && !options.id.empty() &&
                        options.id.find('/') == std::string::npos && options.id.front() != '.' &&
                        !icon.argb.empty() && !theme_folder.empty() &&
                        write_symbolic_icon(theme_folder, icon_name, symbolic_svg(*picture));
  auto item = std::make_unique<StatusNotifierItem>(std::move(options), std::move(icon), bus);
  if (symbolic) {
    item->use_symbolic_icon(icon_name, theme_folder);
  }
  if (auto published = item->publish(); !published) {
    return published.error();
  }
  return std::unique_ptr<StatusItem>(std::move(item));
}

}  // namespace tavrinel::platform
