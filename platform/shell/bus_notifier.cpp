#include "platform/shell/bus_notifier.h"

#include <gio/gio.h>

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

namespace tavrinel::platform {
namespace {

constexpr const char* kServerName = "org.freedesktop.Notifications";
constexpr const char* kServerPath = "/org/freedesktop/Notifications";
// The longest the bus daemon, and then the server, may take to answer.
constexpr int kAnswerLimitMs = 2'000;

// The numbers of the tagged notifications, as the server's replies give them; a tag withdrawn
// before its number came is closed when it comes.
struct Tagged {
  std::map<std::string, std::optional<guint32>, std::less<>> numbers;
  std::set<std::string, std::less<>> withdrawn_early;
};

struct PendingReply {
  std::shared_ptr<Tagged> tagged;
  std::string tag;
};

// A notification on its way: first the server's capabilities are asked, then it is sent.
struct Outgoing {
  std::string app_name;
  std::string title;
  std::string body;
  std::shared_ptr<Tagged> tagged;
  std::string tag;
};

// A close wants no answer, but is sent as a call that takes one: a call without a reply handler
// tells the server that no reply is wanted, which not every server acts on.
void drop_reply(GObject* bus, GAsyncResult* result, gpointer) {
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), result, nullptr);
  if (reply != nullptr) {
    g_variant_unref(reply);
  }
}

void close_notification(GDBusConnection* bus, guint32 number) {
  g_dbus_connection_call(bus, kServerName, kServerPath, kServerName, "CloseNotification",
                         g_variant_new("(u)", number), nullptr, G_DBUS_CALL_FLAGS_NONE,
                         kAnswerLimitMs, nullptr, &drop_reply, nullptr);
}

// The server's reply carries the notification's number, kept for a withdrawal. A call without a
// reply handler would tell the server that no reply is wanted, which some servers take as a
// reason to show nothing.
void take_reply(GObject* bus, GAsyncResult* result, gpointer data) {
  const std::unique_ptr<PendingReply> pending(static_cast<PendingReply*>(data));
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), result, nullptr);
  if (reply == nullptr) {
    pending->tagged->numbers.erase(pending->tag);
    pending->tagged->withdrawn_early.erase(pending->tag);
    return;
  }
  guint32 number = 0;
  g_variant_get(reply, "(u)", &number);
  g_variant_unref(reply);
  if (pending->tag.empty()) {
    return;
  }
  if (pending->tagged->withdrawn_early.erase(pending->tag) != 0) {
    pending->tagged->numbers.erase(pending->tag);
    close_notification(G_DBUS_CONNECTION(bus), number);
    return;
  }
  pending->tagged->numbers[pending->tag] = number;
}

// Whether the capabilities in `reply` include reading the body as markup.
bool reads_body_markup(GVariant* reply) {
  if (reply == nullptr) {
    return false;
  }
  GVariantIter* names = nullptr;
  g_variant_get(reply, "(as)", &names);
  bool markup = false;
  const gchar* name = nullptr;
  while (g_variant_iter_next(names, "&s", &name)) {
    markup = markup || g_strcmp0(name, "body-markup") == 0;
  }
  g_variant_iter_free(names);
  return markup;
}

// Sends the notification once the server has told its capabilities (or failed to): a server that
// reads the body as markup would take a phone named "Tom & Ann" for broken markup, so the plain
// text goes to it escaped, and as it is to one that shows it as text.
void send_notification(GObject* bus, GAsyncResult* result, gpointer data) {
  const std::unique_ptr<Outgoing> outgoing(static_cast<Outgoing*>(data));
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), result, nullptr);
  std::string body = outgoing->body;
  if (reads_body_markup(reply)) {
    gchar* escaped = g_markup_escape_text(body.c_str(), static_cast<gssize>(body.size()));
    body = escaped;
    g_free(escaped);
  }
  if (reply != nullptr) {
    g_variant_unref(reply);
  }
  g_dbus_connection_call(
      G_DBUS_CONNECTION(bus), kServerName, kServerPath, kServerName, "Notify",
      g_variant_new("(susss@as@a{sv}i)", outgoing->app_name.c_str(), 0u, "",
                    outgoing->title.c_str(), body.c_str(), g_variant_new_strv(nullptr, 0),
                    g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0), -1),
      G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, kAnswerLimitMs, nullptr, &take_reply,
      new PendingReply{outgoing->tagged, outgoing->tag});
}

class BusNotifier final : public Notifier {
 public:
  explicit BusNotifier(std::string_view app_name) : app_name_(app_name) {}

  // Asks only the bus daemon whether a server holds the name; the notification itself goes out
  // without waiting for the server's reply, so a server that hangs never holds the main thread.
  Result<void> notify(std::string_view tag, std::string_view title,
                      std::string_view body) override {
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
    g_dbus_connection_call(
        bus, kServerName, kServerPath, kServerName, "GetCapabilities", nullptr,
        G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE, kAnswerLimitMs, nullptr, &send_notification,
        new Outgoing{app_name_, std::string(title), std::string(body), tagged_, std::string(tag)});
    if (!tag.empty()) {
      tagged_->numbers[std::string(tag)] = std::nullopt;
    }
    g_object_unref(bus);
    return {};
  }

  void withdraw(std::string_view tag) override {
    const auto found = tagged_->numbers.find(tag);
    if (found == tagged_->numbers.end()) {
      return;
    }
    if (!found->second) {
      tagged_->withdrawn_early.emplace(tag);
      return;
    }
    const guint32 number = *found->second;
    tagged_->numbers.erase(found);
    if (GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
      close_notification(bus, number);
      g_object_unref(bus);
    }
  }

 private:
  static Error failure(GError* error) {
    std::string message = error != nullptr ? error->message : "the session bus cannot be reached";
    g_clear_error(&error);
    return Error{std::move(message)};
  }

  std::string app_name_;
  std::shared_ptr<Tagged> tagged_ = std::make_shared<Tagged>();
};

}  // namespace

std::unique_ptr<Notifier> make_bus_notifier(std::string_view app_name) {
  return std::make_unique<BusNotifier>(app_name);
}

}  // namespace tavrinel::platform
