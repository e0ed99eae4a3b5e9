/*
 * Publishes a tray item over D-Bus, speaking the StatusNotifierItem protocol directly through GIO.
 * Construction exports the object, claims a bus name and looks out for the watcher; once that
 * appears, the item registers its name, and a tray host can then read the picture and texts as
 * properties and send clicks as method calls. Callbacks that use the item receive it as a raw
 * pointer, so the destructor has to end each registration. When the bus, the export or the watcher
 * is lacking, one shared path reports it through `no_host`.
 */
#include "popover/status_item.h"

#include <gio/gio.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <string>

namespace tavrinel::popover {
namespace {

constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
constexpr const char* kItemPath = "/StatusNotifierItem";

// GDBus checks incoming calls and property reads against this description, so `on_method` can
// unpack its arguments without testing their types. A property added here also needs a branch in
// `on_property`.
constexpr const char* kIntrospection = R"xml(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
</node>)xml";

// Numbers the items of this process so that two of them do not claim the same bus name: in process
// 4242 the first is org.kde.StatusNotifierItem-4242-1 and the second ends in -2.
std::atomic<int> g_items{0};

class StatusNotifierItem final : public StatusItem {
 public:
  // An early return leaves the ids of the later steps at 0, which the destructor reads as nothing
  // to undo.
  explicit StatusNotifierItem(StatusItemConfig config) : config_(std::move(config)) {
    pixmap_ = argb32_network_order(config_.icon);
    name_ = "org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-" +
            std::to_string(++g_items);
    GError* error = nullptr;
    connection_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (connection_ == nullptr) {
      std::fprintf(stderr, "[popover] no session bus, so no status item: %s\n",
                   error != nullptr ? error->message : "unknown error");
      g_clear_error(&error);
      report_no_host();
      return;
    }
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
    static const GDBusInterfaceVTable vtable = {
        &StatusNotifierItem::on_method, &StatusNotifierItem::on_property, nullptr, {}};
    registration_ = g_dbus_connection_register_object(
        connection_, kItemPath, g_dbus_node_info_lookup_interface(info, kItemInterface), &vtable,
        this, nullptr, &error);
    g_dbus_node_info_unref(info);
    if (registration_ == 0) {
      std::fprintf(stderr, "[popover] cannot export the status item: %s\n", error->message);
      g_clear_error(&error);
      report_no_host();
      return;
    }
    // The name is claimed after the object is exported, so a peer that finds the name also finds
    // the object behind it.
    owner_ = g_bus_own_name_on_connection(connection_, name_.c_str(),
                                          G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE, nullptr, nullptr,
                                          this, nullptr);
    // GLib calls one of the two handlers for the initial state as well, so a session that has no
    // watcher from the start still reaches `on_watcher_vanished`.
    watcher_ =
        g_bus_watch_name_on_connection(connection_, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                       &StatusNotifierItem::on_watcher_appeared,
                                       &StatusNotifierItem::on_watcher_vanished, this, nullptr);
  }

  ~StatusNotifierItem() override {
    // Cancelling does not finish a pending registration here: its callback still runs later from
    // the main loop, when the item no longer exists. That is why the call carries no pointer to
    // the item.
    g_cancellable_cancel(cancel_);
    g_object_unref(cancel_);
    if (no_host_source_ != 0) {
      g_source_remove(no_host_source_);
    }
    if (watcher_ != 0) {
      g_bus_unwatch_name(watcher_);
    }
    if (owner_ != 0) {
      g_bus_unown_name(owner_);
    }
    // The object is unregistered through the connection, so the connection's own reference is
    // dropped last.
    if (registration_ != 0) {
      g_dbus_connection_unregister_object(connection_, registration_);
    }
    if (connection_ != nullptr) {
      g_object_unref(connection_);
    }
  }

 private:
  static void on_method(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                        const gchar* method, GVariant* parameters, GDBusMethodInvocation* call,
                        gpointer self_pointer) {
    auto* self = static_cast<StatusNotifierItem*>(self_pointer);
    // Answer at once, then act: a tray host that waits for the reply blocks its panel.
    g_dbus_method_invocation_return_value(call, nullptr);
    // The three click methods share the signature (ii) and one action. Scroll takes other
    // arguments; it gets its reply above and has no further effect.
    const std::string name = method;
    if (name == "Activate" || name == "SecondaryActivate" || name == "ContextMenu") {
      gint32 x = 0;
      gint32 y = 0;
      g_variant_get(parameters, "(ii)", &x, &y);
      if (self->config_.activate) {
        self->config_.activate(x, y);
      }
    }
  }

  static GVariant* on_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                               const gchar* property, GError**, gpointer self_pointer) {
    auto* self = static_cast<StatusNotifierItem*>(self_pointer);
    const std::string name = property;
    if (name == "Category") {
      return g_variant_new_string("ApplicationStatus");
    }
    if (name == "Id") {
      return g_variant_new_string("tavrinel-helper");
    }
    if (name == "Title") {
      return g_variant_new_string(self->config_.tooltip.c_str());
    }
    if (name == "Status") {
      return g_variant_new_string("Active");
    }
    if (name == "WindowId") {
      return g_variant_new_int32(0);
    }
    if (name == "IconName") {
      return g_variant_new_string("");
    }
    if (name == "IconPixmap") {
      return self->pixmaps();
    }
    if (name == "ToolTip") {
      // The tooltip carries no picture, but its list still needs a typed builder, which
      // g_variant_new consumes. The configured text goes into the title field and the description
      // stays empty.
      GVariantBuilder none;
      g_variant_builder_init(&none, G_VARIANT_TYPE("a(iiay)"));
      return g_variant_new("(sa(iiay)ss)", "", &none, self->config_.tooltip.c_str(), "");
    }
    if (name == "ItemIsMenu") {
      return g_variant_new_boolean(FALSE);
    }
    // Each property in the introspection XML has a branch above, so this is reached only if the
    // two lists drift apart.
    return nullptr;
  }

  GVariant* pixmaps() const {
    GVariantBuilder list;
    g_variant_builder_init(&list, G_VARIANT_TYPE("a(iiay)"));
    // An icon that could not be converted is published as an empty list, not as an entry without
    // bytes. Otherwise the list has one entry, whose sides must match the byte count that
    // `argb32_network_order` checked.
    if (!pixmap_.empty()) {
      GVariant* bytes =
          g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, pixmap_.data(), pixmap_.size(), 1);
      g_variant_builder_add(&list, "(ii@ay)", config_.icon.width, config_.icon.height, bytes);
    }
    return g_variant_builder_end(&list);
  }

  static void on_watcher_appeared(GDBusConnection* connection, const gchar*, const gchar*,
                                  gpointer self_pointer) {
    auto* self = static_cast<StatusNotifierItem*>(self_pointer);
    // From now on a vanishing watcher counts as a restart and not as a missing tray. When it
    // returns, this handler runs again and registers the same name anew.
    self->seen_watcher_ = true;
    g_dbus_connection_call(connection, kWatcherName, kWatcherPath, kWatcherName,
                           "RegisterStatusNotifierItem", g_variant_new("(s)", self->name_.c_str()),
                           nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, self->cancel_,
                           &StatusNotifierItem::on_registered, nullptr);
  }

  static void on_registered(GObject* source, GAsyncResult* result, gpointer) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
    if (reply != nullptr) {
      g_variant_unref(reply);
      return;
    }
    // A cancelled call belongs to an item that is gone; the item is never read here.
    if (!g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
      std::fprintf(stderr, "[popover] the tray refused the status item: %s\n", error->message);
    }
    g_clear_error(&error);
  }

  static void on_watcher_vanished(GDBusConnection*, const gchar*, gpointer self_pointer) {
    auto* self = static_cast<StatusNotifierItem*>(self_pointer);
    if (!self->seen_watcher_) {
      std::fputs("[popover] no tray host (StatusNotifierWatcher) on the session bus\n", stderr);
      self->report_no_host();
    }
  }

  // The callback runs from an idle source, so it is not called from inside the constructor, before
  // the caller holds the item. The flag limits the report to one, whichever step fails.
  void report_no_host() {
    if (reported_no_host_ || !config_.no_host) {
      return;
    }
    reported_no_host_ = true;
    no_host_source_ = g_idle_add(
        [](gpointer self_pointer) -> gboolean {
          auto* self = static_cast<StatusNotifierItem*>(self_pointer);
          // Returning G_SOURCE_REMOVE destroys the source, so its id is cleared first; otherwise
          // the destructor would try to remove a source that is gone.
          self->no_host_source_ = 0;
          self->config_.no_host();
          return G_SOURCE_REMOVE;
        },
        this);
  }

  StatusItemConfig config_;
  std::string pixmap_;
  std::string name_;
  GDBusConnection* connection_ = nullptr;
  GCancellable* cancel_ = g_cancellable_new();
  guint registration_ = 0;
  guint owner_ = 0;
  guint watcher_ = 0;
  guint no_host_source_ = 0;
  bool seen_watcher_ = false;
  bool reported_no_host_ = false;
};

}  // namespace

// Moves alpha from the last byte of each pixel to the first and leaves the colours unmultiplied:
// the RGBA bytes 11 22 33 80 become 80 11 22 33. Writing single bytes makes the result independent
// of the machine's byte order.
std::string argb32_network_order(const Image& image) {
  std::string out;
  // The loop steps by whole pixels and the host is told width and height, so the buffer must match
  // them exactly: 22 by 22 needs 1936 bytes. A mismatch gives an empty string.
  if (image.empty() ||
      image.rgba.size() != static_cast<std::size_t>(image.width) * image.height * 4) {
    return out;
  }
  out.resize(image.rgba.size());
  for (std::size_t i = 0; i < image.rgba.size(); i += 4) {
    out[i] = static_cast<char>(image.rgba[i + 3]);
    out[i + 1] = static_cast<char>(image.rgba[i]);
    out[i + 2] = static_cast<char>(image.rgba[i + 1]);
    out[i + 3] = static_cast<char>(image.rgba[i + 2]);
  }
  return out;
}

std::unique_ptr<StatusItem> make_status_notifier_item(StatusItemConfig config) {
  return std::make_unique<StatusNotifierItem>(std::move(config));
}

}  // namespace tavrinel::popover
