#include "platform/script_runner/mpris_players.h"

#include <gio/gio.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>

namespace tavrinel::platform {
namespace {

constexpr std::string_view kPlayerPrefix = "org.mpris.MediaPlayer2.";

int timeout_ms(std::chrono::milliseconds limit) {
  return static_cast<int>(std::clamp<long long>(limit.count(), 1, 60'000));
}

std::string string_member(GVariant* dictionary, const char* key) {
  const gchar* value = nullptr;
  if (g_variant_lookup(dictionary, key, "&s", &value) && value != nullptr) {
    return value;
  }
  return {};
}

std::string artists(GVariant* metadata) {
  GVariant* names = g_variant_lookup_value(metadata, "xesam:artist", G_VARIANT_TYPE("as"));
  if (names == nullptr) {
    // Some players send a single string instead of the list.
    return string_member(metadata, "xesam:artist");
  }
  std::string joined;
  GVariantIter iter;
  const gchar* name = nullptr;
  g_variant_iter_init(&iter, names);
  while (g_variant_iter_next(&iter, "&s", &name)) {
    if (name[0] == '\0') {
      continue;
    }
    if (!joined.empty()) {
      joined += ", ";
    }
    joined += name;
  }
  g_variant_unref(names);
  return joined;
}

// Whether a session bus is there to be reached: its address is set, or the usual socket in the
// runtime folder exists. Without one no bus is started (GIO would otherwise autolaunch one).
bool session_bus_known() {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (address != nullptr && address[0] != '\0') {
    return true;
  }
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime == nullptr || runtime[0] == '\0') {
    return false;
  }
  struct stat status {};
  return ::stat((std::string(runtime) + "/bus").c_str(), &status) == 0 && S_ISSOCK(status.st_mode);
}

}  // namespace

MprisPlayers::~MprisPlayers() {
  if (connection_ != nullptr) {
    g_object_unref(connection_);
  }
}

GDBusConnection* MprisPlayers::connection() {
  std::lock_guard lock(mutex_);
  if (connection_ != nullptr && g_dbus_connection_is_closed(connection_)) {
    g_object_unref(connection_);
    connection_ = nullptr;
  }
  if (connection_ == nullptr) {
    if (!session_bus_known()) {
      return nullptr;
    }
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (address == nullptr) {
      return nullptr;
    }
    connection_ = g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    g_free(address);
    if (connection_ == nullptr) {
      return nullptr;
    }
    g_dbus_connection_set_exit_on_close(connection_, FALSE);
  }
  return G_DBUS_CONNECTION(g_object_ref(connection_));
}

std::optional<std::vector<std::string>> MprisPlayers::players(std::chrono::milliseconds limit) {
  GDBusConnection* bus = connection();
  if (bus == nullptr) {
    return std::nullopt;
  }
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ListNames",
      nullptr, G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE, timeout_ms(limit), nullptr, nullptr);
  g_object_unref(bus);
  if (reply == nullptr) {
    return std::nullopt;
  }
  std::vector<std::string> names;
  GVariantIter* iter = nullptr;
  const gchar* name = nullptr;
  g_variant_get(reply, "(as)", &iter);
  while (g_variant_iter_next(iter, "&s", &name)) {
    const std::string_view text(name);
    if (text.size() > kPlayerPrefix.size() && text.starts_with(kPlayerPrefix)) {
      names.emplace_back(text);
    }
  }
  g_variant_iter_free(iter);
  g_variant_unref(reply);
  std::sort(names.begin(), names.end());
  return names;
}

std::optional<PlayerState> MprisPlayers::state(const std::string& bus_name,
                                               std::chrono::milliseconds limit) {
  GDBusConnection* bus = connection();
  if (bus == nullptr) {
    return std::nullopt;
  }
  GVariant* reply = g_dbus_connection_call_sync(
      bus, bus_name.c_str(), "/org/mpris/MediaPlayer2", "org.freedesktop.DBus.Properties", "GetAll",
      g_variant_new("(s)", "org.mpris.MediaPlayer2.Player"), G_VARIANT_TYPE("(a{sv})"),
      G_DBUS_CALL_FLAGS_NO_AUTO_START, timeout_ms(limit), nullptr, nullptr);
  g_object_unref(bus);
  if (reply == nullptr) {
    return std::nullopt;
  }
  GVariant* properties = g_variant_get_child_value(reply, 0);
  PlayerState state;
  state.status = string_member(properties, "PlaybackStatus");
  if (GVariant* metadata =
          g_variant_lookup_value(properties, "Metadata", G_VARIANT_TYPE("a{sv}"))) {
    state.title = string_member(metadata, "xesam:title");
    state.artist = artists(metadata);
    g_variant_unref(metadata);
  }
  g_variant_unref(properties);
  g_variant_unref(reply);
  return state;
}

}  // namespace tavrinel::platform
