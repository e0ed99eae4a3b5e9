/*
 * Lists the media players on the session bus and reads what one of them reports. players() and
 * state() each turn their limit into one deadline, take a reference from connection(), and spend
 * what is left on a single synchronous call. connection() hands the opening to the thread started
 * in the constructor, where begin_connecting() starts it and connected() stores the outcome and
 * wakes the waiters. connecting_ keeps attempts to one at a time, and mutex_ guards it together
 * with connection_.
 */
#include "platform/script_runner/mpris_players.h"

#include "platform/script_runner/script_runner.h"

#include <gio/gio.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>

namespace tavrinel::platform {
namespace {

constexpr std::string_view kPlayerPrefix = "org.mpris.MediaPlayer2.";

// What is left of a call's limit once the connection is there, in GDBus's milliseconds.
int timeout_until(std::chrono::steady_clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  // GDBus reads -1 as its own default timeout, so a negative rest must not reach it: with 1,500 ms
  // left the call gets 1500, with -20 it gets 1.
  return static_cast<int>(std::clamp<long long>(left.count(), 1, 60'000));
}

std::string string_member(GVariant* dictionary, const char* key) {
  const gchar* value = nullptr;
  // "&s" lends a pointer into the dictionary, so the text is copied on return, while the
  // dictionary is alive. A key that is missing or holds another type gives an empty string.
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
    // Empty names leave no stray separator: "A", "" and "B" become "A, B".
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

MprisPlayers::MprisPlayers()
    : context_(g_main_context_new()), loop_(g_main_loop_new(context_, FALSE)) {
  thread_ = std::thread([this] {
    // Made this thread's default so that GIO delivers the result of an asynchronous opening here,
    // in the loop that runs next.
    g_main_context_push_thread_default(context_);
    g_main_loop_run(loop_);
    g_main_context_pop_thread_default(context_);
  });
}

MprisPlayers::~MprisPlayers() {
  // The quit is queued on the loop's own context, so it also works when the thread has not entered
  // the loop yet; a direct quit could come too early and be lost, and join() would wait for ever.
  // The loop and context are released only after the join, when the thread no longer uses them.
  g_main_context_invoke(
      context_,
      [](gpointer loop) -> gboolean {
        g_main_loop_quit(static_cast<GMainLoop*>(loop));
        return G_SOURCE_REMOVE;
      },
      loop_);
  thread_.join();
  g_main_loop_unref(loop_);
  g_main_context_unref(context_);
  if (connection_ != nullptr) {
    g_object_unref(connection_);
  }
}

GDBusConnection* MprisPlayers::connection(Deadline deadline) {
  std::unique_lock lock(mutex_);
  // A closed connection is dropped here, so the same call goes on to open a new one.
  if (connection_ != nullptr && g_dbus_connection_is_closed(connection_)) {
    g_object_unref(connection_);
    connection_ = nullptr;
  }
  if (connection_ == nullptr && !connecting_) {
    if (!session_bus_known()) {
      return nullptr;
    }
    connecting_ = true;
    g_main_context_invoke(context_, &MprisPlayers::begin_connecting, this);
  }
  // Callers that find an attempt under way join it. The wait releases mutex_, which connected()
  // needs to store its result; a caller that runs out of time leaves the attempt going for later
  // ones.
  answered_.wait_until(lock, deadline, [this] { return !connecting_; });
  // The caller must release this reference; it keeps the connection alive if another thread drops
  // connection_ meanwhile.
  return connection_ != nullptr ? G_DBUS_CONNECTION(g_object_ref(connection_)) : nullptr;
}

int MprisPlayers::begin_connecting(void* data) {
  auto* self = static_cast<MprisPlayers*>(data);
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (address == nullptr) {
    // No address still ends the attempt: connecting_ must be cleared, or later callers would wait
    // in vain.
    connected(nullptr, nullptr, self);
    return G_SOURCE_REMOVE;
  }
  // A bus that accepts and never answers would hold the attempt for ever: it is cancelled at the
  // call limit, so that a later query tries again.
  GCancellable* cancellable = g_cancellable_new();
  GSource* limit = g_timeout_source_new(static_cast<guint>(kDesktopCallLimit.count()));
  // The timer holds its own reference to the cancellable, released with the source, so this
  // function can drop its own below.
  g_source_set_callback(limit, &MprisPlayers::give_up, g_object_ref(cancellable), g_object_unref);
  g_source_attach(limit, self->context_);
  self->attempt_limit_ = limit;
  g_dbus_connection_new_for_address(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, cancellable, &MprisPlayers::connected, self);
  g_object_unref(cancellable);
  g_free(address);
  return G_SOURCE_REMOVE;
}

int MprisPlayers::give_up(void* cancellable) {
  g_cancellable_cancel(G_CANCELLABLE(cancellable));
  return G_SOURCE_REMOVE;
}

void MprisPlayers::connected(GObject*, GAsyncResult* result, void* data) {
  auto* self = static_cast<MprisPlayers*>(data);
  if (self->attempt_limit_ != nullptr) {
    g_source_destroy(self->attempt_limit_);
    g_source_unref(self->attempt_limit_);
    self->attempt_limit_ = nullptr;
  }
  GDBusConnection* made =
      result != nullptr ? g_dbus_connection_new_for_address_finish(result, nullptr) : nullptr;
  if (made != nullptr) {
    g_dbus_connection_set_exit_on_close(made, FALSE);
  }
  std::lock_guard lock(self->mutex_);
  self->connection_ = made;
  self->connecting_ = false;
  self->answered_.notify_all();
}

std::optional<std::vector<std::string>> MprisPlayers::players(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  GDBusConnection* bus = connection(deadline);
  if (bus == nullptr) {
    return std::nullopt;
  }
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ListNames",
      nullptr, G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE, timeout_until(deadline), nullptr,
      nullptr);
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
    // Strictly longer, so a name that is only the prefix is left out.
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
  const auto deadline = std::chrono::steady_clock::now() + limit;
  GDBusConnection* bus = connection(deadline);
  if (bus == nullptr) {
    return std::nullopt;
  }
  // Without auto-start, asking a player that has gone fails instead of launching it again.
  GVariant* reply = g_dbus_connection_call_sync(
      bus, bus_name.c_str(), "/org/mpris/MediaPlayer2", "org.freedesktop.DBus.Properties", "GetAll",
      g_variant_new("(s)", "org.mpris.MediaPlayer2.Player"), G_VARIANT_TYPE("(a{sv})"),
      G_DBUS_CALL_FLAGS_NO_AUTO_START, timeout_until(deadline), nullptr, nullptr);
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
