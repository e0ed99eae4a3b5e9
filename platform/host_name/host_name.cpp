/*
 * Finds the computer's pretty name and its kernel host name. The pretty name is asked for over the
 * system bus first; when that gives nothing or an empty string, the machine-info file is read and
 * parsed instead. The bus is opened asynchronously on a main context of its own, which the waiting
 * thread iterates itself, so one deadline can cover both the opening and the property call that
 * follows. Failures of the bus, the file or the system call come out as an empty optional, with no
 * reason given.
 */
#include "platform/host_name/host_name.h"

#include <gio/gio.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>

namespace tavrinel::platform {
namespace {

constexpr std::chrono::milliseconds kHostnamedLimit{2000};

// The opening of the system bus, shared with its callback: a callback that comes after the
// wait gave up still finds it.
struct BusOpening {
  // Owned reference, released with the last holder of this struct; stays null when the opening
  // failed.
  GDBusConnection* bus = nullptr;
  bool done = false;
  ~BusOpening() {
    if (bus != nullptr) {
      g_object_unref(bus);
    }
  }
};

// Runs `context` until `done` says so or `deadline` passes; false at the deadline.
template <class Done>
bool iterate_until(GMainContext* context, std::chrono::steady_clock::time_point deadline,
                   Done done) {
  // `done` is tested before the clock, so a result that is already there counts even after the
  // deadline.
  while (!done()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // The cast drops fractions, so less than 1 ms left counts as expired. It also keeps a negative
    // number out of the unsigned timer interval.
    if (left.count() <= 0) {
      return false;
    }
    // A blocking iteration returns only when some source is dispatched; this timer is what wakes
    // it at the deadline.
    GSource* timer = g_timeout_source_new(static_cast<guint>(left.count()));
    g_source_set_callback(
        timer, [](gpointer) { return G_SOURCE_REMOVE; }, nullptr, nullptr);
    g_source_attach(timer, context);
    g_main_context_iteration(context, TRUE);
    // Another source may have woken the iteration, so the timer can still be attached here and has
    // to be removed before the next pass adds a new one.
    g_source_destroy(timer);
    g_source_unref(timer);
  }
  return true;
}

// The system bus, opened asynchronously so that a bus that accepts and never answers holds the
// caller no longer than until `deadline`; null when it cannot be opened in time.
GDBusConnection* open_system_bus(std::chrono::steady_clock::time_point deadline) {
  GMainContext* context = g_main_context_new();
  // GLib delivers an asynchronous result to the context that was the thread's default when the
  // operation began, so this must come before g_bus_get. The callback then runs only while this
  // context is iterated.
  g_main_context_push_thread_default(context);
  GCancellable* cancellable = g_cancellable_new();
  auto opening = std::make_shared<BusOpening>();
  g_bus_get(
      G_BUS_TYPE_SYSTEM, cancellable,
      [](GObject*, GAsyncResult* result, gpointer data) {
        // Takes over the heap-allocated shared_ptr passed as user data, so that this share is
        // given up when the callback returns.
        std::unique_ptr<std::shared_ptr<BusOpening>> held(
            static_cast<std::shared_ptr<BusOpening>*>(data));
        (*held)->bus = g_bus_get_finish(result, nullptr);
        (*held)->done = true;
      },
      new std::shared_ptr<BusOpening>(opening));
  if (!iterate_until(context, deadline, [&] { return opening->done; })) {
    // The cancelled opening ends soon; its callback runs here if it comes within a moment, and
    // otherwise is dropped with the context.
    g_cancellable_cancel(cancellable);
    // An opening that succeeds within these 100 ms is still returned as a usable bus, although the
    // deadline has passed.
    iterate_until(context, std::chrono::steady_clock::now() + std::chrono::milliseconds(100),
                  [&] { return opening->done; });
  }
  g_main_context_pop_thread_default(context);
  g_main_context_unref(context);
  g_object_unref(cancellable);
  // `opening` drops its own reference on return, so the caller gets an extra one and has to
  // release it.
  return opening->bus != nullptr ? G_DBUS_CONNECTION(g_object_ref(opening->bus)) : nullptr;
}

std::optional<std::string> hostnamed_pretty_name() {
  // One limit for the opening of the bus and the call together.
  const auto deadline = std::chrono::steady_clock::now() + kHostnamedLimit;
  GDBusConnection* bus = open_system_bus(deadline);
  if (bus == nullptr) {
    return std::nullopt;
  }
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  // The time left can be zero or negative after a late opening, and GLib reads -1 as its default
  // timeout, hence the floor of 1 ms. An opening that took 1500 ms leaves about 500 ms here. With
  // NO_AUTO_START a service that isn't running is not launched; the reply is null and the caller
  // turns to the file.
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.hostname1", "/org/freedesktop/hostname1",
      "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", "org.freedesktop.hostname1", "PrettyHostname"), G_VARIANT_TYPE("(v)"),
      G_DBUS_CALL_FLAGS_NO_AUTO_START, static_cast<gint>(std::max<std::int64_t>(left.count(), 1)),
      nullptr, nullptr);
  g_object_unref(bus);
  if (reply == nullptr) {
    return std::nullopt;
  }
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  std::optional<std::string> out;
  // g_variant_get_string is valid for string types only. The text belongs to `value`, so it is
  // copied before the unref.
  if (value != nullptr && g_variant_is_of_type(value, G_VARIANT_TYPE_STRING)) {
    out = g_variant_get_string(value, nullptr);
  }
  if (value != nullptr) {
    g_variant_unref(value);
  }
  g_variant_unref(reply);
  return out;
}

class SystemHostNameSource final : public HostNameSource {
 public:
  explicit SystemHostNameSource(std::filesystem::path machine_info)
      : machine_info_(std::move(machine_info)) {}

  std::optional<std::string> pretty_name() override {
    if (auto name = hostnamed_pretty_name(); name && !name->empty()) {
      return name;
    }
    std::ifstream in(machine_info_);
    if (!in) {
      return std::nullopt;
    }
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return pretty_hostname_of_machine_info(text);
  }

  std::optional<std::string> host_name() override {
    // gethostname need not terminate a name it cuts short. It is told of one byte less than the
    // zeroed buffer has, so the last byte stays NUL.
    char buffer[HOST_NAME_MAX + 2] = {};
    if (gethostname(buffer, sizeof buffer - 1) != 0) {
      return std::nullopt;
    }
    return std::string(buffer);
  }

 private:
  std::filesystem::path machine_info_;
};

}  // namespace

// The key must start the line, so commented or indented assignments don't count, and the last
// match wins as in a shell. An empty assignment gives an empty string, not nullopt.
std::optional<std::string> pretty_hostname_of_machine_info(const std::string& text) {
  std::istringstream lines(text);
  std::string line;
  std::optional<std::string> found;
  while (std::getline(lines, line)) {
    constexpr std::string_view kKey = "PRETTY_HOSTNAME=";
    if (!line.starts_with(kKey)) {
      continue;
    }
    std::string value = line.substr(kKey.size());
    // The minimum of two keeps a lone quote from serving as both the opening and the closing one.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
        value.back() == value.front()) {
      const char quote = value.front();
      value = value.substr(1, value.size() - 2);
      if (quote == '"') {
        std::string unescaped;
        // Only double quotes have escapes: a\"b\\c between them becomes a"b\c, while single-quoted
        // text stays as it is. A backslash at the very end has nothing to escape and is kept.
        for (std::size_t i = 0; i < value.size(); ++i) {
          if (value[i] == '\\' && i + 1 < value.size()) {
            ++i;
          }
          unescaped += value[i];
        }
        value = unescaped;
      }
    }
    found = value;
  }
  return found;
}

std::unique_ptr<HostNameSource> make_system_host_name_source(std::filesystem::path machine_info) {
  return std::make_unique<SystemHostNameSource>(std::move(machine_info));
}

}  // namespace tavrinel::platform
