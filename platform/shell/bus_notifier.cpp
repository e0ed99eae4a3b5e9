#include "platform/shell/bus_notifier.h"

#include <gio/gio.h>

#include <string>

namespace tavrinel::platform {
namespace {

constexpr const char* kServerName = "org.freedesktop.Notifications";
constexpr const char* kServerPath = "/org/freedesktop/Notifications";
// The longest the bus daemon, and then the server, may take to answer.
constexpr int kAnswerLimitMs = 2'000;

// The server's reply (the notification's number, or an error once it is overdue) is not needed;
// a call without a reply handler would tell the server that no reply is wanted, which some
// servers take as a reason to show nothing.
void drop_reply(GObject* bus, GAsyncResult* result, gpointer) {
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), result, nullptr);
  if (reply != nullptr) {
    g_variant_unref(reply);
  }
}

class BusNotifier final : public Notifier {
 public:
  explicit BusNotifier(std::string_view app_name) : app_name_(app_name) {}

  // Asks only the bus daemon whether a server holds the name; the notification itself goes out
  // without waiting for the server's reply, so a server that hangs never holds the main thread.
  Result<void> notify(std::string_view title, std::string_view body) override {
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (bus == nullptr) {
      return failure(error);
    }
    GVariant* owned = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "NameHasOwner", g_variant_new("(s)", kServerName), G_VARIANT_TYPE("(b)"),
        G_DBUS_CALL_FLAGS_NONE, kAnswerLimitMs, nullptr, &error);
    gboolean present = FALSE;
    if (owned != nullptr) {
      g_variant_get(owned, "(b)", &present);
      g_variant_unref(owned);
    }
    if (!present) {
      g_object_unref(bus);
      return owned == nullptr ? failure(error) : make_error("no notification server answers");
    }
    const std::string t(title);
    const std::string b(body);
    g_dbus_connection_call(
        bus, kServerName, kServerPath, kServerName, "Notify",
        g_variant_new("(susss@as@a{sv}i)", app_name_.c_str(), 0u, "", t.c_str(), b.c_str(),
                      g_variant_new_strv(nullptr, 0),
                      g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0), -1),
        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, kAnswerLimitMs, nullptr, &drop_reply,
        nullptr);
    g_object_unref(bus);
    return {};
  }

 private:
  static Error failure(GError* error) {
    std::string message = error != nullptr ? error->message : "the session bus cannot be reached";
    g_clear_error(&error);
    return Error{std::move(message)};
  }

  std::string app_name_;
};

}  // namespace

std::unique_ptr<Notifier> make_bus_notifier(std::string_view app_name) {
  return std::make_unique<BusNotifier>(app_name);
}

}  // namespace tavrinel::platform
